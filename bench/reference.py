#!/usr/bin/python3
"""The sweep-to-IR pipeline as a user would script it with numpy and soundfile: read both
files, deconvolve with rfft and the 1e-10 floor, trim at 1e-5, normalise to 0.95 and write a
24-bit WAV; with --mpt, deconvolve again and write the cepstral minimum-phase version too.

usage: reference.py SWEEP RECORDED OUTPUT [--mpt]
"""
import sys

import numpy as np
import soundfile as sf


def read_mono(path):
    data, rate = sf.read(path, dtype='float64', always_2d=True)
    assert rate == 96000
    return data.mean(axis=1)


def deconvolve(sweep, recorded):
    n = len(recorded)
    fft_len = 1 << max(n - 1, 0).bit_length()
    sweep_fft = np.fft.rfft(sweep[:fft_len], fft_len)
    recorded_fft = np.fft.rfft(recorded, fft_len)
    sweep_fft[np.abs(sweep_fft) < 1e-10] = 1e-10
    # numpy's inverse divides by the length; the raw IR keeps that factor.
    return np.fft.irfft(recorded_fft / sweep_fft, fft_len)[:n] * fft_len


def trim(ir, threshold=1e-5):
    loud = np.nonzero(np.abs(ir) > threshold)[0]
    if len(loud) < 2:
        return ir[:0]
    return ir[loud[0]:loud[-1] + 1]


def normalize(ir, peak=0.95):
    m = np.max(np.abs(ir)) if len(ir) else 0.0
    return ir * (peak / m) if m > 0 else ir


def minimum_phase(ir):
    n_len = len(ir)
    n = 1 << max(n_len - 1, 0).bit_length()
    spectrum = np.fft.fft(ir, n)
    cepstrum = np.fft.ifft(np.log(np.maximum(np.abs(spectrum), 1e-12)))
    folded = np.zeros(n, dtype=complex)
    folded[0] = cepstrum[0]
    folded[1:n // 2] = 2 * cepstrum[1:n // 2]
    if n % 2 == 0:
        folded[n // 2] = cepstrum[n // 2]
    return np.real(np.fft.ifft(np.exp(np.fft.fft(folded))))[:n_len]


def main():
    sweep_path, recorded_path, output = sys.argv[1:4]
    mpt = '--mpt' in sys.argv[4:]
    sweep = read_mono(sweep_path)
    recorded = read_mono(recorded_path)
    ir = normalize(trim(deconvolve(sweep, recorded)))
    sf.write(output, ir, 96000, subtype='PCM_24')
    if mpt:
        mp = normalize(minimum_phase(trim(deconvolve(sweep, recorded))))
        base = output[:-4] if len(output) > 4 and output.endswith('.wav') else output
        sf.write(base + '_mpt.wav', mp, 96000, subtype='PCM_24')


if __name__ == '__main__':
    main()
