"""Microphones through the package: recordings, block streams, spectra."""

import threading
import time

import numpy as np
import pytest

import lumvex
from conftest import BUILTIN_MIC, USB_MIC
from lumvex import virtual


def tone(samples, rate):
    """(frequency, amplitude) of the strongest sine in samples, skipping the resampler's lead-in."""
    samples = np.asarray(samples[rate // 50:], dtype=np.float64)
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    peak = int(spectrum.argmax())
    return peak * rate / len(samples), np.percentile(np.abs(samples), 99.9)


@pytest.mark.parametrize("mic, rate, channels, echo, frequencies, amplitude", [
    (BUILTIN_MIC, 16000, 1, False, [440], 0.5),
    (BUILTIN_MIC, 16000, 2, False, [440, 440], 0.5),  # mono hardware copied to both channels
    (BUILTIN_MIC, 48000, 1, True, [440], 0.25),  # voice processing: -6 dB
    (USB_MIC, 22050, 2, False, [440, 880], 0.5),  # stereo hardware at 44100 Hz
    (USB_MIC, 16000, 1, False, None, None),  # stereo averaged to mono
])
def test_a_recording_has_the_asked_format_and_the_signal(mic, rate, channels, echo, frequencies, amplitude):
    with lumvex.microphone(mic) as device:
        before = time.monotonic_ns()
        recording = device.record(0.5, rate=rate, channels=channels, echo_cancellation=echo)
        assert (device.sample_rate, device.channels, device.echo_cancellation) == (rate, channels, echo)
    assert (recording.sample_rate, recording.channels, recording.frames) == (rate, channels, rate // 2)
    assert recording.samples.dtype == np.float32
    assert recording.samples.shape == ((rate // 2,) if channels == 1 else (rate // 2, channels))
    assert before <= recording.timestamp <= time.monotonic_ns()
    columns = [recording.samples] if channels == 1 else list(recording.samples.T)
    if frequencies is None:
        assert np.abs(recording.samples).max() > 0.3  # 440 and 880 Hz averaged
        return
    for column, frequency in zip(columns, frequencies):
        found, level = tone(column, rate)
        assert found == pytest.approx(frequency, abs=4)
        assert level == pytest.approx(amplitude, rel=0.05)


def test_a_recording_writes_a_wav_file(builtin_mic, tmp_path):
    import wave
    recording = builtin_mic.record(0.25, rate=8000, channels=2)
    recording.write_wav(tmp_path / "r.wav")
    with wave.open(str(tmp_path / "r.wav")) as f:
        assert (f.getframerate(), f.getnchannels(), f.getsampwidth(), f.getnframes()) == (8000, 2, 2, 2000)
        pcm = np.frombuffer(f.readframes(2000), "<i2").reshape(-1, 2)
    np.testing.assert_allclose(pcm / 32767, recording.samples, atol=1 / 32767)


def test_blocks_stream_at_the_hardware_pace(builtin_mic):
    with builtin_mic.stream(rate=16000, channels=1) as blocks:
        got = [next(blocks) for _ in range(10)]
        stamps = [b.timestamp for b in got]
        counts = [b.frames for b in got]
        first = got[-1].samples
        assert first.dtype == np.float32 and first.shape == (counts[-1],) and not first.flags.writeable
    # blocks of 1024 frames at 48000 Hz, exactly 1024/48000 s apart, converted to 16000 Hz
    assert set(np.diff(stamps)) <= {1024 * 10 ** 9 // 48000, 1024 * 10 ** 9 // 48000 + 1}
    assert set(counts[1:]) <= {341, 342} and blocks.dropped == 0


def test_a_slow_loop_drops_the_oldest_blocks_and_counts_them(builtin_mic):
    with builtin_mic.stream(queue=4) as blocks:
        next(blocks)
        time.sleep(0.5)  # about 23 blocks
        waiting = []
        while True:
            block = blocks.next(timeout=0.05) if len(waiting) < 4 else None
            if block is None:
                break
            waiting.append(block.index)
        assert blocks.dropped >= 15
        # what waited were the newest blocks, one after the other
        assert waiting == list(range(waiting[0], waiting[0] + 4)) and waiting[0] >= 16


def test_an_exception_in_an_audio_callback_is_reported_and_audio_goes_on(builtin_mic, caplog):
    seen = []
    done = threading.Event()

    def on_block(block):
        seen.append(block.frames)
        if len(seen) == 2:
            raise RuntimeError("audio handling failed")
        if len(seen) == 8:
            done.set()

    builtin_mic.start(on_block)
    assert done.wait(5)
    builtin_mic.stop()
    assert builtin_mic.handler_errors == 1
    assert any(r.exc_info and "audio handling failed" in str(r.exc_info[1]) for r in caplog.records)


def test_a_microphone_that_does_not_start_raises_with_the_librarys_line(builtin_mic):
    with virtual.failure(BUILTIN_MIC, virtual.Failure.ENGINE_START, "engine broke"):
        with pytest.raises(lumvex.StartError) as raised:
            builtin_mic.record(0.1)
    assert raised.value.log_line.startswith("Lumvex Error: AudioDevice virtual.mic.builtin")
    assert not builtin_mic.running
    assert builtin_mic.record(0.1).frames == 1600


def test_a_stream_ends_when_the_platform_stops_the_engine(builtin_mic):
    with builtin_mic.stream() as blocks:
        next(blocks)
        threading.Timer(0.1, virtual.stop_microphone_engine, (BUILTIN_MIC,)).start()
        started = time.monotonic()
        for _ in blocks:
            pass
        assert time.monotonic() - started < 2


def test_recording_from_a_microphone_the_platform_stops_reports_what_it_got(builtin_mic):
    threading.Timer(0.2, virtual.stop_microphone_engine, (BUILTIN_MIC,)).start()
    with pytest.raises(lumvex.LumvexError, match="stopped after"):
        builtin_mic.record(3)


def test_closing_a_microphone_while_its_blocks_are_iterated(builtin_mic):
    with builtin_mic.stream() as blocks:
        threading.Timer(0.2, builtin_mic.close).start()
        count = sum(1 for _ in blocks)
    assert count >= 3 and builtin_mic.closed


@pytest.mark.parametrize("bad, error", [(0, ValueError), (-1.0, ValueError), ("1", TypeError),
                                        (float("nan"), ValueError)])
def test_record_refuses_bad_durations(builtin_mic, bad, error):
    with pytest.raises(error):
        builtin_mic.record(bad)
    assert not builtin_mic.running


# ---- spectra -----------------------------------------------------------------------------------

def reference_power(samples, count):
    """4 |X[k]|^2 of the zero-padded block, with the DC bin holding (2 X[0])^2 + (2 X[L/2])^2."""
    block = np.zeros(count)
    block[:min(len(samples), count)] = samples[:count]
    x = np.fft.fft(block)
    power = 4 * np.abs(x[:count // 2]) ** 2
    power[0] = (2 * x[0].real) ** 2 + (2 * x[count // 2].real) ** 2
    return power


@pytest.mark.parametrize("count, length", [(1024, 1024), (1024, 700), (256, 1000), (2, 2)])
def test_the_spectrum_is_the_power_of_the_transform(count, length):
    rng = np.random.default_rng(count + length)
    samples = rng.standard_normal(length).astype(np.float32)
    with lumvex.Spectrum(count) as spectrum:
        power = spectrum.power(samples)
    assert power.shape == (count // 2,) and power.dtype == np.float32
    np.testing.assert_allclose(power, reference_power(samples, count), rtol=2e-3, atol=1e-2 * count)


def test_a_recorded_tone_peaks_in_its_bin(builtin_mic):
    recording = builtin_mic.record(0.3, rate=16000, channels=2)
    spectrum = lumvex.Spectrum(4096)
    left = spectrum.power(recording.samples[:, 0])  # a strided column, used in place
    np.testing.assert_array_equal(left, spectrum.power(np.ascontiguousarray(recording.samples[:, 0])))
    assert spectrum.frequencies(16000)[left.argmax()] == pytest.approx(440, abs=4)
    out = np.zeros(2048, np.float32)
    assert spectrum.power(recording.samples[:4096, 1].tolist(), out=out) is out and out.argmax() == left.argmax()


def test_spectrum_arguments_are_checked():
    for count, error in [(1, ValueError), (2 ** 24 + 1, ValueError), (2.0, TypeError), (2 ** 40, ValueError)]:
        with pytest.raises(error):
            lumvex.Spectrum(count)
    spectrum = lumvex.Spectrum(64)
    assert spectrum.transform_size == 64 and lumvex.Spectrum(100).transform_size == 64
    with pytest.raises(ValueError):
        spectrum.power(np.zeros(64, np.float32), out=np.zeros(8, np.float32))
    with pytest.raises(TypeError):
        spectrum.power(["a", "b"])
    assert not spectrum.power(np.zeros(0, np.float32)).any()
    spectrum.close()
    spectrum.close()
    with pytest.raises(lumvex.DeviceClosedError):
        spectrum.power(np.zeros(64, np.float32))


def test_microphone_statistics_follow_the_blocks(builtin_mic):
    with builtin_mic.stream() as blocks:
        for block in blocks:
            if block.index == 4:
                break
    stats = builtin_mic.statistics()
    assert stats.delivered == blocks.delivered >= 5 and stats.dropped == 0
    assert stats.last_delivery_time >= block.timestamp
