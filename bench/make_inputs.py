#!/usr/bin/python3
"""Makes a benchmark measurement: an exponential sine sweep (or, with "noise", white noise) of
any length at 96 kHz, 24-bit mono, and its recording through a simple low-pass filter with a
one-second decaying tail. White noise has no sweep band, so it takes the tool's plain quotient
and none of the measurement checks.

usage: make_inputs.py SECONDS OUTDIR [sweep|noise]
"""
import os
import sys
import wave

import numpy as np

RATE = 96000


def write24(path, x):
    codes = np.clip(np.round(x * 8388607.0), -8388608, 8388607).astype('<i4')
    raw = codes.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(RATE)
        w.writeframes(raw)


def main():
    seconds = float(sys.argv[1])
    outdir = sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f1, f2 = 20.0, 20000.0
    k = np.log(f2 / f1)
    excitation = sys.argv[3] if len(sys.argv) > 3 else 'sweep'
    if excitation == 'sweep':
        sweep = 0.5 * np.sin(2 * np.pi * f1 * seconds / k * (np.exp(t / seconds * k) - 1.0))
    elif excitation == 'noise':
        sweep = 0.25 * np.random.default_rng(2).standard_normal(n).clip(-2.0, 2.0)
    else:
        sys.exit(f'make_inputs.py: unknown excitation {excitation!r} (sweep or noise)')
    fade = min(n // 20, 4800)
    if fade > 0:
        ramp = 0.5 - 0.5 * np.cos(np.linspace(0, np.pi, fade))
        sweep[:fade] *= ramp
        sweep[-fade:] *= ramp[::-1]

    # The system: a 64-tap windowed-sinc low-pass at 8 kHz, then a one-second exponentially
    # decaying noise tail 40 dB below the direct sound.
    taps = np.arange(64) - 31.5
    lp = np.sinc(2 * 8000.0 / RATE * taps) * np.hanning(64)
    lp /= lp.sum()
    rng = np.random.default_rng(1)
    tail_len = RATE
    tail = rng.standard_normal(tail_len) * np.exp(-np.arange(tail_len) / (0.15 * RATE)) * 0.01
    system = np.zeros(tail_len)
    system[:64] += lp
    system += tail
    length = n + tail_len
    fft_len = 1 << (length - 1).bit_length()
    recorded = np.fft.irfft(np.fft.rfft(sweep, fft_len) * np.fft.rfft(system, fft_len), fft_len)
    recorded = recorded[:length]
    recorded *= 0.7 / np.max(np.abs(recorded))
    write24(f'{outdir}/sweep.wav', sweep)
    write24(f'{outdir}/recorded.wav', recorded)


if __name__ == '__main__':
    main()
