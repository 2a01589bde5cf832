#!/usr/bin/python3
"""Tests of tools/plot-ir: its WAV reading, the figures it prints, and the picture it draws."""

import importlib.machinery
import importlib.util
import os
import shlex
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


FORMAT_PCM = 1
# The tail of the KSDATAFORMAT sub-format GUIDs, after their first two bytes (the format tag).
GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def chunk(chunk_id, body):
    return struct.pack("<4sI", chunk_id, len(body)) + body + (b"\x00" if len(body) % 2 else b"")


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return struct.pack("<4sI", b"RIFF", len(body)) + body


def rf64(*chunks):
    return struct.pack("<4sI", b"RF64", 0xFFFFFFFF) + b"WAVE" + b"".join(chunks)


def ds64(data_size):
    return chunk(b"ds64", struct.pack("<QQQI", 0, data_size, 0, 0))


def plain_fmt(tag, channels, rate, bits, block=None):
    """A fmt chunk's body; the block align (bytes a frame) is channels x bits / 8 unless given."""
    block = channels * bits // 8 if block is None else block
    return struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)


def extensible_fmt(channels, rate, bits, sub_format, valid=None):
    return (plain_fmt(0xFFFE, channels, rate, bits)
            + struct.pack("<HHI", 22, bits if valid is None else valid, (1 << channels) - 1)
            + struct.pack("<H", sub_format) + GUID_TAIL)


def check_cases_as_files(test, cases, check):
    """Calls check(case, path) for each case, path a file holding its bytes, in a subtest named
    after it."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "case.wav")
        for case in cases:
            with test.subTest(case["name"]):
                with open(path, "wb") as f:
                    f.write(case["file"])
                check(case, path)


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
                    np.testing.assert_allclose(samples[:, 0], expected, rtol=0, atol=1e-12)

    def test_every_channel_is_kept(self):
        plot_ir = load_plot_ir()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stereo.wav")
            write_wav(path, [16384, 0, -32768, 32767], 2, 48000, channels=2)
            samples, _ = plot_ir.read_wav(path)
            np.testing.assert_allclose(samples, [[0.5, 0.0], [-1.0, 32767 / 32768]], atol=1e-12)

    def test_layouts(self):
        """Extensible, float, RF64 and padded chunks, each file built here byte by byte."""
        plot_ir = load_plot_ir()
        pcm24 = b"\x00\x00\x40" + b"\x00\x00\xC0" + b"\xFF\xFF\x7F" + b"\x01\x00\x80"
        f32 = struct.pack("<4f", 0.5, -0.25, 1.5, -2.0)
        f64 = struct.pack("<2d", 0.125, -0.75)
        cases = [
            dict(name="extensible 24-bit stereo", file=riff(
                chunk(b"fmt ", extensible_fmt(2, 48000, 24, FORMAT_PCM)), chunk(b"data", pcm24)),
                rate=48000, expected=[[0.5, -0.5], [8388607 / 8388608, -8388607 / 8388608]]),
            dict(name="float, format tag 3", file=riff(
                chunk(b"fmt ", plain_fmt(3, 1, 44100, 32)), chunk(b"data", f32)),
                rate=44100, expected=[[0.5], [-0.25], [1.5], [-2.0]]),
            dict(name="extensible 64-bit float", file=riff(
                chunk(b"fmt ", extensible_fmt(1, 96000, 64, 3)), chunk(b"data", f64)),
                rate=96000, expected=[[0.125], [-0.75]]),
            dict(name="odd chunk padded before fmt and data", file=riff(
                chunk(b"LIST", b"abc"), chunk(b"fmt ", plain_fmt(1, 1, 8000, 16)),
                chunk(b"junk", b"x"), chunk(b"data", struct.pack("<2h", -16384, 8192))),
                rate=8000, expected=[[-0.5], [0.25]]),
            dict(name="data cut short: the whole samples there", file=riff(
                chunk(b"fmt ", plain_fmt(1, 2, 8000, 16)),
                struct.pack("<4sI", b"data", 4000) + struct.pack("<3h", 16384, -16384, 1)),
                rate=8000, expected=[[0.5, -0.5]]),
            dict(name="RF64, the data size from ds64", file=rf64(
                ds64(8), chunk(b"fmt ", plain_fmt(1, 1, 8000, 16)),
                struct.pack("<4sI", b"data", 0xFFFFFFFF) + struct.pack("<4h", 16384, 8192, 1, 1)),
                rate=8000, expected=[[0.5], [0.25], [1 / 32768], [1 / 32768]]),
            dict(name="RF64, ds64 data size 4 bounds the data", file=rf64(
                ds64(4), chunk(b"fmt ", plain_fmt(1, 1, 8000, 16)),
                struct.pack("<4sI", b"data", 0xFFFFFFFF) + struct.pack("<4h", 16384, 8192, 7, 7)),
                rate=8000, expected=[[0.5], [0.25]]),
            # A sample fills its container from the top: 20 bits of 0x40000 are 0x400000 in 3
            # bytes, 24 bits of 0x400000 are 0x40000000 in 4.
            dict(name="20 bits in 3-byte containers", file=riff(
                chunk(b"fmt ", plain_fmt(1, 1, 48000, 20, block=3)),
                chunk(b"data", b"\x00\x00\x40" + b"\x00\x00\xE0")),
                rate=48000, expected=[[0.5], [-0.25]]),
            dict(name="extensible, 24 valid bits in 4-byte containers", file=riff(
                chunk(b"fmt ", extensible_fmt(1, 96000, 32, FORMAT_PCM, valid=24)),
                chunk(b"data", struct.pack("<2i", 0x40000000, -0x20000000))),
                rate=96000, expected=[[0.5], [-0.25]]),
            dict(name="RF64, ds64 data size 0: to the end", file=rf64(
                ds64(0), chunk(b"fmt ", plain_fmt(1, 1, 8000, 8)),
                struct.pack("<4sI", b"data", 0xFFFFFFFF) + bytes([192, 64, 128])),
                rate=8000, expected=[[0.5], [-0.5], [0.0]]),
        ]
        def check(case, path):
            samples, rate = plot_ir.read_wav(path)
            self.assertEqual(rate, case["rate"])
            np.testing.assert_allclose(samples, case["expected"], rtol=0, atol=1e-12)

        check_cases_as_files(self, cases, check)

    def test_refused_layouts(self):
        plot_ir = load_plot_ir()
        cases = [
            dict(name="A-law", file=riff(chunk(b"fmt ", plain_fmt(6, 1, 8000, 8)),
                                         chunk(b"data", b"\x00")), reason="format tag 6"),
            dict(name="no data", file=riff(chunk(b"fmt ", plain_fmt(1, 1, 8000, 16))),
                 reason="no data chunk"),
            dict(name="data first", file=riff(chunk(b"data", b"\x00\x00"),
                                              chunk(b"fmt ", plain_fmt(1, 1, 8000, 16))),
                 reason="before the fmt chunk"),
            dict(name="rate 0", file=riff(chunk(b"fmt ", plain_fmt(1, 1, 0, 16))),
                 reason="0 Hz"),
            dict(name="not WAVE", file=b"RIFF\x04\x00\x00\x00AVI ", reason="not a RIFF"),
            dict(name="blocks that split a sample", file=riff(
                chunk(b"fmt ", plain_fmt(1, 2, 8000, 16, block=3)),
                chunk(b"data", b"\x00" * 6)), reason="blocks of 3 bytes for 2 channels"),
            dict(name="more bits than the container holds", file=riff(
                chunk(b"fmt ", plain_fmt(1, 1, 8000, 24, block=2)),
                chunk(b"data", b"\x00" * 4)), reason="24-bit samples in 2-byte containers"),
        ]
        def check(case, path):
            with self.assertRaisesRegex(ValueError, case["reason"]):
                plot_ir.read_wav(path)

        check_cases_as_files(self, cases, check)

    def test_peak_onset_and_trim(self):
        plot_ir = load_plot_ir()

        def signal(n, values):
            x = np.zeros(n)
            for index, value in values.items():
                x[index] = value
            return x

        cases = [
            # 40 dB under a peak of 0.5 is 0.005: 0.00499 is not the onset, 0.00501 is.
            dict(name="onset within 40 dB, 0.5 ms is 24 samples at 48 kHz", rate=48000,
                 x=signal(200, {60: 0.00499, 70: 0.00501, 100: 0.5}),
                 expected=dict(peak=100, onset=70, trim=46, peak_db=-6.0206)),
            dict(name="negative peak; the trim stops at the first sample", rate=44100,
                 x=signal(50, {10: -0.009, 30: -0.8}),
                 expected=dict(peak=30, onset=10, trim=0, peak_db=-1.9382)),
            dict(name="0.5 ms at 44.1 kHz is kept whole: 23 samples", rate=44100,
                 x=signal(200, {100: 0.25, 150: -0.125}),
                 expected=dict(peak=100, onset=100, trim=77, peak_db=-12.0412)),
            dict(name="48 samples at 96 kHz", rate=96000, x=signal(400, {192: 1.0}),
                 expected=dict(peak=192, onset=192, trim=144, peak_db=0.0)),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                figures = plot_ir.channel_figures(case["x"], case["rate"])
                expected = case["expected"]
                for key in ("peak", "onset", "trim"):
                    self.assertEqual(figures[key], expected[key], key)
                self.assertAlmostEqual(figures["peak_db"], expected["peak_db"], places=4)
        self.assertIsNone(plot_ir.channel_figures(np.zeros(16), 48000))

    def test_notes_on_the_start_and_the_level(self):
        """What the report says beyond the figures: a late start for an IR whose onset is its
        first sample (not for a minimum-phase companion, which starts there by design), a peak
        far under full scale with no cut offered, and the length kept as kestrune --length-ms
        counts it (2048 samples are 21.3334 ms at 96 kHz and 46.44 ms at 44.1 kHz)."""
        plot_ir = load_plot_ir()
        late = "    onset at sample 0: the recording may have started late"
        quiet = ("    peak far under full scale: this may be pre-delay or noise and none of the"
                 " response; cut the pre-delay before the length")

        def ir(n, values):
            x = np.zeros((n, 1))
            for index, value in values.items():
                x[index, 0] = value
            return x

        cases = [
            dict(name="IR starting at sample 0", path="ir.wav", x=ir(4000, {0: 0.9}),
                 rate=96000, length_ms=21.3334, notes=[late],
                 cut="sox ir.wav ir-trimmed.wav trim 0s 2048s"),
            dict(name="companion starting at sample 0", path="ir_mpt.wav", x=ir(4000, {0: 0.9}),
                 rate=96000, length_ms=21.3334, notes=[],
                 cut="sox ir_mpt.wav ir_mpt-trimmed.wav trim 0s 2048s"),
            dict(name="IR after a pre-delay", path="cab.wav", x=ir(4000, {1000: -0.9}),
                 rate=44100, length_ms=46.44, notes=[],
                 cut="sox cab.wav cab-trimmed.wav trim 977s 2048s"),
            # -85 dBFS: what a 200 ms cut of an IR with half a second of pre-delay holds.
            dict(name="peak at -85 dBFS", path="cut.wav", x=ir(4000, {10: 10 ** (-85 / 20)}),
                 rate=96000, length_ms=200, notes=[quiet], cut=None),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                lines = plot_ir.report(case["path"], case["x"], case["rate"], "24-bit integer PCM",
                                       case["length_ms"])
                notes = [line for line in lines if line in (late, quiet)]
                self.assertEqual(notes, case["notes"])
                cuts = [line.split(": ", 1)[1] for line in lines if line.startswith("    and keep")]
                self.assertEqual(cuts, [case["cut"]] if case["cut"] else [])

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

    def test_figures_of_a_stereo_extensible_file(self):
        """sox -M writes the two channels as an extensible file; the printed trim command, run
        through sox, keeps 0.5 ms (24 samples) before the earlier onset."""
        if shutil.which("sox") is None:
            self.skipTest("sox is not installed")
        left, right = [0] * 1000, [0] * 1000
        left[250], left[300] = 42000, 4194304  # 40 dB under 4194304 is 41943.04
        right[380], right[400] = -21000, 2097152
        paths = [os.path.join(self.tmp, name) for name in ("l.wav", "r.wav", "st.wav")]
        write_wav(paths[0], left, 3, 48000)
        write_wav(paths[1], right, 3, 48000)
        subprocess.run(["sox", "-M", paths[0], paths[1], paths[2]], check=True)
        with open(paths[2], "rb") as f:
            self.assertEqual(struct.unpack_from("<H", f.read(22), 20)[0], 0xFFFE)
        result = self.run_plot_ir(paths[2], "--length-ms", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        trimmed = os.path.join(self.tmp, "st-trimmed.wav")
        self.assertEqual(result.stdout.splitlines(), [
            paths[2] + ": 48000 Hz, 24-bit integer PCM, 2 channels, 1000 samples (20.833 ms)",
            "  channel 1: peak -6.02 dBFS at sample 300 (6.250 ms), onset at sample 250"
            " (5.208 ms)",
            "    cut the pre-delay, keeping 0.5 ms before the onset: sox %s %s trim 226s"
            % (paths[2], trimmed),
            "    and keep 10 ms (480 samples) from there: sox %s %s trim 226s 480s"
            % (paths[2], trimmed),
            "  channel 2: peak -12.04 dBFS at sample 400 (8.333 ms), onset at sample 380"
            " (7.917 ms)",
            "    cut the pre-delay, keeping 0.5 ms before the onset: sox %s %s trim 356s"
            % (paths[2], trimmed),
            "    and keep 10 ms (480 samples) from there: sox %s %s trim 356s 480s"
            % (paths[2], trimmed),
            "  all channels, their timing kept: sox %s %s trim 226s" % (paths[2], trimmed),
            "  all channels, 10 ms (480 samples): sox %s %s trim 226s 480s" % (paths[2], trimmed),
        ])
        # Both commands for all channels, run through sox: the cut alone and with the length.
        for line, length in zip(result.stdout.splitlines()[-2:], (1000 - 226, 480)):
            with self.subTest(length=length):
                subprocess.run(shlex.split(line.split(": ", 1)[1]), check=True)
                raw = subprocess.run(
                    ["sox", trimmed, "-t", "raw", "-e", "signed", "-b", "32", "-"],
                    check=True, capture_output=True).stdout
                frames = np.frombuffer(raw, dtype="<i4").reshape(-1, 2)
                self.assertEqual(len(frames), length)
                self.assertEqual(np.flatnonzero(frames[:, 0]).tolist(), [24, 74])
                self.assertEqual(np.flatnonzero(frames[:, 1]).tolist(), [154, 174])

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
