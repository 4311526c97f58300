"""Sound to a real client: crde-host plays a tone into the plug-in, xfreerdp plays what
it receives into a private PulseAudio whose null sink is recorded, and the recording,
the plug-in's WAV log and its statistics lines are checked. Spectra come from a small
FFT of our own (standard library only)."""
import cmath
import math
import os
import re
import signal
import struct
import subprocess
import time
import wave

import pytest

from conftest import free_port


class Pulse:
    """A private PulseAudio started and ended by its PID: its own socket, a null sink
    "rdp" at 22,050 Hz and a pipe source "mic" fed through a FIFO."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = folder / "native"
        self.fifo = folder / "mic.fifo"
        script = folder / "default.pa"
        script.write_text(
            f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
            "load-module module-null-sink sink_name=rdp rate=22050\n"
            f"load-module module-pipe-source source_name=mic file={self.fifo} rate=44100 channels=2 format=s16le\n"
            "set-default-sink rdp\nset-default-source mic\n")
        self.env = dict(os.environ, HOME=str(folder), XDG_RUNTIME_DIR=str(folder), PULSE_SERVER=f"unix:{self.socket}")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "-F", str(script), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 20
        while self.run("pactl", "info", check=False).returncode != 0:
            assert self.proc.poll() is None and time.monotonic() < deadline, "PulseAudio did not start"
            time.sleep(0.05)

    def run(self, *args, check=True):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30, check=check)

    def record(self, path):
        # Small fragments: with the default of 2 s, what the monitor holds when the
        # recorder is stopped never reaches the file.
        return subprocess.Popen(["parec", "-d", "rdp.monitor", "--rate=22050", "--channels=2", "--latency-msec=20",
                                 "--file-format=wav", str(path)], env=self.env, start_new_session=True)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=20)


@pytest.fixture
def pulse(tmp_path):
    folder = tmp_path / "pulse"
    folder.mkdir()
    p = Pulse(folder)
    yield p
    p.stop()


def stop_recording(proc):
    os.killpg(proc.pid, signal.SIGINT)
    proc.wait(timeout=20)


def left_channel(path):
    with wave.open(str(path)) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (22050, 2, 2)
        raw = w.readframes(w.getnframes())
    return struct.unpack(f"<{len(raw) // 2}h", raw)[0::2]


def spectrum_db(samples):
    """Magnitudes in dB of a Blackman-Harris windowed FFT of 2^k samples."""
    n = len(samples)
    a = [0.35875, 0.48829, 0.14128, 0.01168]
    x = [complex(v * (a[0] - a[1] * math.cos(2 * math.pi * i / n) + a[2] * math.cos(4 * math.pi * i / n)
                      - a[3] * math.cos(6 * math.pi * i / n))) for i, v in enumerate(samples)]
    j = 0
    for i in range(1, n):  # bit reversal
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            x[i], x[j] = x[j], x[i]
    size = 2
    while size <= n:
        w = cmath.exp(-2j * math.pi / size)
        for start in range(0, n, size):
            f = 1
            for k in range(size // 2):
                t = f * x[start + k + size // 2]
                x[start + k + size // 2] = x[start + k] - t
                x[start + k] += t
                f *= w
        size *= 2
    return [20 * math.log10(abs(v) + 1e-9) for v in x[:n // 2]]


def peak_and_rest(db, rate, freq, n):
    """The peak's level near freq and the highest level elsewhere (±12 Hz excluded)."""
    at = round(freq * n / rate)
    width = round(12 * n / rate)
    peak = max(db[at - width:at + width + 1])
    rest = max(db[:at - width] + db[at + width + 1:])
    return peak, rest


def longest_gap_ms(samples, rate):
    """The longest run of near-silence between the first and the last loud sample. A
    tone of at most a few kHz never has two samples in a row below a tenth of its peak."""
    quiet = max(abs(v) for v in samples) / 10
    loud = [i for i, v in enumerate(samples) if abs(v) >= quiet]
    longest = run = 0
    for v in samples[loud[0]:loud[-1] + 1]:
        run = run + 1 if abs(v) < quiet else 0
        longest = max(longest, run)
    return longest * 1000 / rate


def sox_stat(path):
    out = subprocess.run(["sox", str(path), "-n", "remix", "1", "stat"], capture_output=True, text=True,
                         check=True).stderr
    return {m.group(1).strip(): float(m.group(2)) for m in re.finditer(r"^([^:]+):\s+(-?[\d.]+)\s*$", out, re.M)}


def sound_client(start_host, certificate, real_client, pulse, **config):
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key, **config)
    client = real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/sec:tls", "/cert:ignore", "/u:alice", "/p:secret",
                          "/d:lab", "/size:800x600", "/sound:sys:pulse"], env=pulse.env)
    host.wait_line(lambda l: l.get("event") == "intercept" and l["kind"] == 1)
    client.window("xfreerdp")
    return host, client


def command(host, text, verb):
    seen = len([l for l in host.lines if l.get("command") == verb])
    host.command(text)
    host.wait_line(lambda l: len([m for m in host.lines if m.get("command") == verb]) > seen)
    return [l for l in host.lines if l.get("command") == verb][seen]


def test_xfreerdp_plays_the_guests_tone(start_host, certificate, real_client, pulse, tmp_path,
                                                    monkeypatch):
    monkeypatch.setenv("CORVRT_LOG", "428=0x210")
    logs = tmp_path / "wavlog"
    logs.mkdir()
    host, client = sound_client(start_host, certificate, real_client, pulse,
                                properties={"Audio/LogPath": str(logs), "Audio/RateCorrectionMode": "2"})
    host.wait_log(r"Audio: rate correction mode 0x2\.")
    recording = tmp_path / "rec.wav"
    rec = pulse.record(recording)
    time.sleep(0.5)  # the recorder is connected before the tone starts
    assert command(host, "audio sine 1000 44100 5", "audio")["status"] == 0
    host.wait_line(lambda l: l.get("event") == "audio-end")
    host.wait_log(r"VHSTAT: audio stopped at")
    time.sleep(1)  # what the client holds plays out
    stop_recording(rec)

    stat = sox_stat(recording)
    assert abs(stat["Rough   frequency"] - 1000) <= 20, stat
    assert abs(20 * math.log10(stat["Maximum amplitude"] / 0.5)) <= 1, stat
    # The client plays on without a break: a piece it refused, or one that came late,
    # leaves its device without sound until its buffer has filled again.
    assert longest_gap_ms(left_channel(recording), 22050) <= 10

    client.end()
    host.wait_line(lambda l: l.get("event") == "disconnect")
    [log] = list(logs.glob("crdp-1-*.wav"))
    info = subprocess.run(["sox", "--i", str(log)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"Channels\s+: 2", info) and re.search(r"Sample Rate\s+: 22050", info), info
    assert re.search(r"Precision\s+: 16-bit", info), info
    seconds = float(subprocess.run(["sox", "--i", "-D", str(log)], capture_output=True, text=True).stdout)
    assert abs(seconds - 5) <= 0.3

    # The server's resampling against sox's own of the same tone: the same peak, and
    # everything else at least 60 dB down in both.
    reference = tmp_path / "ref.wav"
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(tmp_path / "ref44.wav"), "synth", "5",
                    "sine", "1000", "vol", "0.5"], check=True)
    subprocess.run(["sox", str(tmp_path / "ref44.wav"), "-r", "22050", str(reference)], check=True)
    n = 16384
    ours = spectrum_db(left_channel(log)[22050:22050 + n])
    theirs = spectrum_db(left_channel(reference)[22050:22050 + n])
    our_peak, our_rest = peak_and_rest(ours, 22050, 1000, n)
    sox_peak, sox_rest = peak_and_rest(theirs, 22050, 1000, n)
    assert abs(our_peak - sox_peak) <= 1, (our_peak, sox_peak)
    assert our_peak - our_rest >= 60 and sox_peak - sox_rest >= 60, (our_peak - our_rest, sox_peak - sox_rest)


def test_the_stream_ends_after_a_second_of_silence_and_the_volume_reaches_the_client(
        start_host, certificate, real_client, pulse, monkeypatch):
    monkeypatch.setenv("CORVRT_LOG", "428=0x210")
    host, client = sound_client(start_host, certificate, real_client, pulse)
    assert command(host, "audio sine 440 48000 30", "audio")["status"] == 0
    host.wait_log(r"VHSTAT: audio: processing Completion")
    assert command(host, "volume 32768 65535", "volume")["status"] == 0
    deadline = time.monotonic() + 20
    while True:
        inputs = pulse.run("pactl", "list", "sink-inputs").stdout
        if re.search(r"Volume: front-left: \d+ /\s+50% .*front-right: \d+ /\s+100%", inputs):
            break
        assert time.monotonic() < deadline, inputs
        time.sleep(0.1)
    stopped = time.monotonic()
    command(host, "audio stop", "audio")
    host.wait_log(r"VHSTAT: audio: rate: reset\.", timeout=10)
    assert time.monotonic() - stopped < 1.5


def correlation(a, b):
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    den = math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b))
    return num / den if den else 0


def test_xfreerdp_records_the_microphone_for_the_host(start_host, certificate, real_client, pulse, tmp_path):
    recorded = tmp_path / "mic.raw"
    cert, key = certificate
    port = free_port()
    host = start_host(ports=str(port), security="TLS", cert=cert, key=key, audio_input_file=str(recorded))
    client = real_client(["xfreerdp", f"/v:127.0.0.1:{port}", "/sec:tls", "/cert:ignore", "/u:alice", "/p:secret",
                          "/d:lab", "/size:800x600", "/microphone:sys:pulse,dev:mic"], env=pulse.env)
    host.wait_line(lambda l: l.get("event") == "intercept" and l["kind"] == 8)
    client.window("xfreerdp")
    host.wait_log(r"DVC: the client speaks version")
    events = lambda code: [l for l in host.lines if l.get("event") == "audio-input" and l["code"] == code]

    # Formats the channel cannot carry fail at once.
    host.command("audioin open 1 22050 3 16 1024")
    host.wait_line(lambda l: len(events(3)) == 1)
    tone = tmp_path / "tone.raw"
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed", str(tone), "synth", "5", "sine",
                    "440"], check=True)
    host.command("audioin open 1 44100 2 16 1024")
    opened = host.wait_line(lambda l: l.get("event") == "audio-input" and l["code"] == 1)
    assert opened["format"] == 0x0102AC44
    host.command("audioin open 1 22050 2 16 1024")  # a second open while one is kept
    host.wait_line(lambda l: len(events(3)) == 2)
    with open(pulse.fifo, "wb") as fifo:
        fifo.write(tone.read_bytes())
    sent = tone.stat().st_size
    deadline = time.monotonic() + 30
    while not recorded.exists() or recorded.stat().st_size < sent:
        assert time.monotonic() < deadline, recorded.stat().st_size if recorded.exists() else 0
        time.sleep(0.1)
    host.command("audioin close 1")
    host.wait_line(lambda l: len(events(3)) == 3)

    # The recording holds the tone (the source may have played silence before it).
    got = recorded.read_bytes()
    got = struct.unpack(f"<{len(got) // 2}h", got)[0::2]
    want = struct.unpack(f"<{sent // 2}h", tone.read_bytes())[0::2]
    start = next(i for i, v in enumerate(got) if abs(v) > 1000)
    start = max(0, start - 200)
    best = max(correlation(got[start + lag:start + lag + 44100], want[:44100]) for lag in range(0, 400))
    assert best >= 0.99, best
