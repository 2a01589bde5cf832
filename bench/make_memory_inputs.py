#!/usr/bin/python3
"""Makes the inputs of the out-of-memory runs: a 256-sample sweep and a recording of 2^24 + 1
samples (8-bit mono, 96 kHz, 16 MiB of file), a ramp of codes, as sweep.wav and recorded.wav.

usage: make_memory_inputs.py OUTDIR
"""
import struct
import sys


def write(path, samples):
    ramp = bytes(i & 0xFF for i in range(1 << 16))
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + samples + samples % 2) + b'WAVEfmt ')
        f.write(struct.pack('<IHHIIHH', 16, 1, 1, 96000, 96000, 1, 8))
        f.write(b'data' + struct.pack('<I', samples))
        for start in range(0, samples, len(ramp)):
            f.write(ramp[:min(len(ramp), samples - start)])
        if samples % 2:
            f.write(b'\0')


write(sys.argv[1] + '/sweep.wav', 256)
write(sys.argv[1] + '/recorded.wav', (1 << 24) + 1)
