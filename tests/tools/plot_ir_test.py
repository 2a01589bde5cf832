#!/usr/bin/python3
"""Tests of tools/plot-ir: its WAV decoding, and the picture it draws of synthetic IRs."""

import importlib.machinery
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.image  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PLOT_IR = os.path.join(SOURCE_DIR, "tools", "plot-ir")

# matplotlib's first two line colours: the first file and the second one.
FIRST_COLOUR = np.array([0x1F, 0x77, 0xB4]) / 255.0
SECOND_COLOUR = np.array([0xFF, 0x7F, 0x0E]) / 255.0


def load_plot_ir():
    loader = importlib.machinery.SourceFileLoader("plot_ir", PLOT_IR)
    module_spec = importlib.util.spec_from_loader("plot_ir", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def write_wav(path, codes, width, rate, channels=1):
    """Writes integer codes (interleaved when channels > 1) as a PCM WAV file."""
    if width == 1:
        data = bytes(int(c) + 128 for c in codes)
    elif width == 3:
        data = b"".join(struct.pack("<i", int(c))[:3] for c in codes)
    else:
        data = struct.pack("<%d%s" % (len(codes), "h" if width == 2 else "i"), *map(int, codes))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(data)


def synthetic_ir(rate, seconds, delay):
    """A decaying noise burst after `delay` silent samples: a small room-like IR."""
    rng = np.random.default_rng(7)
    n = int(rate * seconds)
    ir = np.zeros(n)
    t = np.arange(n - delay) / rate
    ir[delay:] = rng.standard_normal(n - delay) * np.exp(-t / 0.05)
    ir[delay] = 4.0
    return 0.9 * ir / np.max(np.abs(ir))


def axes_boxes(image):
    """The plot areas of the picture, found from the dark frame lines around each one."""
    rgb = image[:, :, :3]
    dark = np.all(rgb < 0.35, axis=2)
    rows = np.flatnonzero(dark.mean(axis=1) > 0.5)
    cols = np.flatnonzero(dark.mean(axis=0) > 0.5)

    def runs(indices):
        groups = np.split(indices, np.flatnonzero(np.diff(indices) > 1) + 1)
        return [(g[0], g[-1]) for g in groups if len(g)]

    row_runs, col_runs = runs(rows), runs(cols)
    if len(row_runs) % 2 or len(col_runs) < 2:
        return []
    left, right = col_runs[0][1] + 3, col_runs[-1][0] - 3
    return [(row_runs[i][1] + 3, row_runs[i + 1][0] - 3, left, right)
            for i in range(0, len(row_runs), 2)]


def has_colour(region, colour):
    return bool(np.any(np.linalg.norm(region[:, :, :3] - colour, axis=2) < 0.12))


class DecodingTest(unittest.TestCase):
    def test_widths(self):
        plot_ir = load_plot_ir()
        cases = [
            ("8-bit unsigned", 1, [-128, 0, 64, 127], [-1.0, 0.0, 0.5, 127 / 128]),
            ("16-bit", 2, [-32768, 0, 16384, 32767], [-1.0, 0.0, 0.5, 32767 / 32768]),
            ("24-bit sign from bit 23", 3, [-8388608, -1, 4194304, 8388607],
             [-1.0, -1 / 8388608, 0.5, 8388607 / 8388608]),
            ("32-bit", 4, [-2147483648, -1, 1073741824, 2147483647],
             [-1.0, -1 / 2147483648, 0.5, 2147483647 / 2147483648]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, width, codes, expected in cases:
                with self.subTest(name):
                    path = os.path.join(tmp, "w%d.wav" % width)
                    write_wav(path, codes, width, 44100)
                    samples, rate = plot_ir.read_wav(path)
                    self.assertEqual(rate, 44100)
                    np.testing.assert_allclose(samples, expected, rtol=0, atol=1e-12)

    def test_channels_are_averaged(self):
        plot_ir = load_plot_ir()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stereo.wav")
            write_wav(path, [16384, 0, -32768, 32767], 2, 48000, channels=2)
            samples, _ = plot_ir.read_wav(path)
            np.testing.assert_allclose(samples, [0.25, -1 / 65536], atol=1e-12)

    def test_energy_decay_falls_from_zero_db(self):
        plot_ir = load_plot_ir()
        decay = plot_ir.energy_decay(np.array([1.0, 0.0, 1.0, 0.0]))
        np.testing.assert_allclose(decay[:3], [0.0, 10 * np.log10(0.5), 10 * np.log10(0.5)])
        self.assertEqual(decay[3], plot_ir.FLOOR_DB)
        self.assertIsNone(plot_ir.energy_decay(np.zeros(8)))

    def test_smoothing_keeps_a_flat_response_flat(self):
        plot_ir = load_plot_ir()
        impulse = np.zeros(4096)
        impulse[0] = 0.5
        _, level = plot_ir.magnitude_response(impulse, 48000, smooth=True)
        np.testing.assert_allclose(level, 20 * np.log10(0.5), atol=1e-9)


class PictureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_plot_ir(self, *args):
        return subprocess.run([sys.executable, PLOT_IR, *args], capture_output=True, text=True)

    def test_overlay_of_two_files(self):
        ir = os.path.join(self.tmp, "ir.wav")
        companion = os.path.join(self.tmp, "ir_mpt.wav")
        write_wav(ir, np.round(synthetic_ir(48000, 0.3, 200) * 8388607), 3, 48000)
        write_wav(companion, np.round(synthetic_ir(44100, 0.2, 0) * 32767), 2, 44100)
        for smooth in ([], ["--smooth"]):
            with self.subTest(smooth=bool(smooth)):
                out = os.path.join(self.tmp, "plot.png")
                result = self.run_plot_ir(ir, companion, "-o", out, "--ms", "10", *smooth)
                self.assertEqual(result.returncode, 0, result.stderr)
                image = matplotlib.image.imread(out)
                self.assertEqual(image.shape[:2], (1200, 1000))
                boxes = axes_boxes(image)
                self.assertEqual(len(boxes), 3, "expected three framed plot areas")
                for name, (top, bottom, left, right) in zip(
                        ("waveform", "magnitude", "energy decay"), boxes):
                    region = image[top:bottom, left:right]
                    self.assertGreater(region[:, :, :3].std(), 0.02, name + " area is blank")
                    self.assertTrue(has_colour(region, FIRST_COLOUR), name + " lacks ir.wav")
                    self.assertTrue(has_colour(region, SECOND_COLOUR),
                                    name + " lacks ir_mpt.wav")
                os.remove(out)

    def test_unreadable_input_is_refused(self):
        bad = os.path.join(self.tmp, "bad.wav")
        with open(bad, "wb") as f:
            f.write(b"RIFF\x04\x00\x00\x00WAVE")
        out = os.path.join(self.tmp, "plot.png")
        result = self.run_plot_ir(bad, "-o", out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("plot-ir: cannot read " + bad, result.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
