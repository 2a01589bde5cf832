#!/usr/bin/python3
"""The sweep-to-IR pipeline as a user would script it with numpy, scipy and soundfile: read
both files (a file at another rate brought to 96000 Hz by scipy's polyphase band-limited
conversion), deconvolve with rfft over the summed lengths and the regularised quotient, trim at
1e-5, normalise to 0.95 and write a 24-bit WAV; with --mpt, deconvolve again and write the
cepstral minimum-phase version too.

usage: reference.py SWEEP RECORDED OUTPUT [--mpt]
"""
import sys

from math import gcd

import numpy as np
import scipy.signal
import soundfile as sf

WORKING_RATE = 96000


def read_mono(path):
    data, rate = sf.read(path, dtype='float64', always_2d=True)
    mono = data.mean(axis=1)
    if rate == WORKING_RATE:
        return mono
    g = gcd(WORKING_RATE, rate)
    # A Kaiser window with beta 14 puts the stopband some 140 dB down; the length rule is the
    # tool's, trunc(ratio x length).
    converted = scipy.signal.resample_poly(mono, WORKING_RATE // g, rate // g,
                                           window=('kaiser', 14.0))
    return converted[:int(WORKING_RATE / rate * len(mono))]


def deconvolve(sweep, recorded):
    n = len(recorded)
    # Long enough for the linear result: nothing before time 0 wraps onto the tail.
    fft_len = 1 << max(len(sweep) + n - 1, 0).bit_length()
    sweep_fft = np.fft.rfft(sweep, fft_len)
    recorded_fft = np.fft.rfft(recorded, fft_len)
    power = np.abs(sweep_fft) ** 2
    max_power = power.max()
    if max_power == 0:
        ir_fft = recorded_fft / 1e-10
    else:
        eps = 1e-6 * max_power
        ir_fft = recorded_fft * np.conj(sweep_fft) * power / (power * power + eps * eps)
    # numpy's inverse divides by the length; the raw IR keeps that factor.
    return np.fft.irfft(ir_fft, fft_len)[:n] * fft_len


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
