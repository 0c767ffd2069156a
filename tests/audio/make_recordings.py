#!/usr/bin/python3
"""Builds the microphone test recordings: 16 kHz mono 16-bit WAV files.

Usage: make_recordings.py OUTDIR

Every recording opens with a quiet room (a faint pink-noise floor) long enough
for the monitor's calibration; the sound of interest starts later. Room
sounds (fan, air conditioner, typing, rain, traffic, a television in another
room) are made with numpy or from espeak-ng speech shaped by sox; real voices
(one person reading, two people taking turns, a whisper close to the
microphone) are espeak-ng speech (one reading also slowly). OUTDIR/recordings.json lists each file with
its kind ("room" or "voice"), where its sound starts and ends (seconds), and
for voices the onset of the speech itself.

Everything is seeded, so a run gives the same files every time.
"""

import json
import os
import subprocess
import sys
import wave

import numpy as np

RATE = 16000
# Calibration ends 2.5 s after the first block; room sounds start after it.
ROOM_ONSET = 3.5
VOICE_ONSET = 4.0
TOTAL = 16.0

rng = np.random.default_rng(20261218)


def write_wav(path, x):
    x = np.clip(x, -1.0, 1.0)
    data = (x * 32767.0).astype("<i2").tobytes()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data)


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getframerate() == RATE and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


def rms(x):
    return float(np.sqrt(np.mean(x * x)))


def lowpass(x, cutoff):
    """A gentle FFT low-pass (cosine roll-off over one octave)."""
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1.0 / RATE)
    gain = np.clip((2 * cutoff - f) / cutoff, 0.0, 1.0)
    return np.fft.irfft(spectrum * gain, len(x))


def highpass(x, cutoff):
    return x - lowpass(x, cutoff)


def pink(n):
    """1/f noise, unit RMS."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    f[0] = f[1]
    x = np.fft.irfft(spectrum / np.sqrt(f), n)
    return x / rms(x)


def brown(n):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    f[0] = f[1]
    x = np.fft.irfft(spectrum / f, n)
    x = highpass(x, 20.0)
    return x / rms(x)


def at_level(x, level):
    return x * (level / rms(x))


def fade_in(x, seconds):
    n = min(len(x), int(seconds * RATE))
    x = x.copy()
    x[:n] *= np.linspace(0.0, 1.0, n)
    return x


def room_floor():
    # A quiet room: about -60 dBFS of broadband noise.
    return at_level(pink(int(TOTAL * RATE)), 0.001)


def place(floor, sound, start):
    out = floor.copy()
    i = int(start * RATE)
    n = min(len(sound), len(out) - i)
    out[i:i + n] += sound[:n]
    return out


def t_axis(seconds):
    return np.arange(int(seconds * RATE)) / RATE


# ---------------------------------------------------------------- room sounds

def fan(seconds):
    t = t_axis(seconds)
    # Air moved by the blades: broadband, mostly low; the blade-pass tone
    # (5 blades at 18 rev/s) and its harmonics; a slow wobble of the motor.
    air = 0.7 * lowpass(pink(len(t)), 2500.0) + 0.3 * brown(len(t))
    blade = sum(np.sin(2 * np.pi * 90.0 * k * t + k) / k for k in range(1, 5))
    wobble = 1.0 + 0.08 * np.sin(2 * np.pi * 0.4 * t)
    return fade_in(at_level((air / rms(air) + 0.3 * blade / rms(blade)) * wobble, 0.03), 0.4)


def air_conditioner(seconds):
    t = t_axis(seconds)
    # Compressor hum on the 50 Hz mains (harmonics up to 600 Hz), a rumble,
    # and the hiss of the airflow from the vent.
    hum = sum(np.sin(2 * np.pi * 50.0 * k * t + 0.7 * k) / (k ** 0.8) for k in range(1, 13))
    rumble = brown(len(t))
    hiss = highpass(pink(len(t)), 400.0)
    x = 0.5 * hum / rms(hum) + 0.6 * rumble + 0.5 * hiss / rms(hiss)
    return fade_in(at_level(x, 0.025), 0.6)


def typing(seconds):
    n = int(seconds * RATE)
    x = np.zeros(n)
    t = 0.0
    while t < seconds - 0.2:
        # A key: a sharp press click and a softer release about 80 ms later.
        for offset, gain in ((0.0, 1.0), (rng.uniform(0.06, 0.11), 0.5)):
            i = int((t + offset) * RATE)
            length = int(rng.uniform(0.006, 0.015) * RATE)
            if i + length >= n:
                continue
            burst = highpass(rng.standard_normal(length + 64), 800.0)[:length]
            burst *= np.exp(-np.arange(length) / (0.003 * RATE))
            x[i:i + length] += gain * rng.uniform(0.25, 0.45) * burst
        # Typists go at 3 to 8 keys a second, with pauses between words.
        t += rng.uniform(0.12, 0.3) + (rng.uniform(0.3, 0.7) if rng.random() < 0.15 else 0.0)
    return x


def rain(seconds):
    n = int(seconds * RATE)
    # Many drops on a window and a roof: tiny decaying ticks, Poisson in
    # time, over a steady hiss. A shower that sets in within a moment (a
    # slow rise would let the quiet room's baseline follow it anyway).
    x = highpass(pink(n), 1000.0) * 0.4
    count = int(seconds * 1500)
    where = rng.integers(0, n - 64, size=count)
    tick = np.exp(-np.arange(48) / 8.0) * np.sin(np.arange(48) * 1.3)
    for i, g in zip(where, rng.uniform(0.2, 1.0, size=count)):
        x[i:i + 48] += g * tick
    return fade_in(at_level(x, 0.02), 0.3)


def traffic(seconds):
    t = t_axis(seconds)
    # A busy road outside: a steady low roar with cars passing every few
    # seconds (each a swell of engine and tyre noise, a little brighter at
    # its closest point).
    roar = lowpass(brown(len(t)), 600.0)
    env = np.full(len(t), 0.5)
    for centre in np.arange(1.5, seconds, 3.2) + rng.uniform(-0.6, 0.6, size=len(np.arange(1.5, seconds, 3.2))):
        env += 1.5 * np.exp(-0.5 * ((t - centre) / 0.9) ** 2)
    tyres = lowpass(pink(len(t)), 2000.0)
    x = roar / rms(roar) * env + 0.4 * tyres * (env - 0.5)
    return fade_in(at_level(x, 0.03), 0.8)


# ---------------------------------------------------------------- speech

def espeak(out_dir, voice, text, name, extra_sox=(), words_per_minute=175):
    raw = os.path.join(out_dir, name + ".raw.wav")
    wav = os.path.join(out_dir, name + ".16k.wav")
    subprocess.run(["/usr/bin/espeak-ng", "-v", voice, "-s", str(words_per_minute), "-w", raw, text],
                   check=True)
    subprocess.run(["/usr/bin/sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", wav, *extra_sox],
                   check=True)
    x = read_wav(wav)
    os.remove(raw)
    os.remove(wav)
    # Trim espeak's own leading and trailing silence so the onset is exact.
    loud = np.nonzero(np.abs(x) > 0.01)[0]
    return x[loud[0]:loud[-1] + 1]


def silence(seconds):
    return np.zeros(int(seconds * RATE))


def television(out_dir, seconds):
    lines = [
        ("en-us", "Good evening, and welcome to the news at six. Our top story tonight."),
        ("en+f3", "Thank you. Residents gathered in the square this afternoon to hear the mayor."),
        ("en-us", "Coming up after the break, the weather for the weekend and the latest sport."),
    ]
    parts = []
    for k, (voice, text) in enumerate(lines):
        parts += [espeak(out_dir, voice, text, "tv%d" % k), silence(0.4)]
    speech = np.concatenate(parts)
    path = os.path.join(out_dir, "tv_dry.wav")
    wet = os.path.join(out_dir, "tv_wet.wav")
    write_wav(path, speech * 0.8)
    # A small loudspeaker in the next room: no bass and no top, the room's
    # reverberation, heard through a door.
    subprocess.run(["/usr/bin/sox", path, wet, "highpass", "200", "lowpass", "2500",
                    "reverb", "70", "50", "90", "norm", "-3"], check=True)
    x = read_wav(wet)
    os.remove(path)
    os.remove(wet)
    x = np.tile(x, int(np.ceil(seconds * RATE / len(x))))[:int(seconds * RATE)]
    # About 30 dB below a voice at the desk.
    return at_level(x, 0.003)


def reading(out_dir):
    text = ("Question seven asks about the water cycle. Water evaporates from the sea, "
            "rises as vapour, cools and falls again as rain over the hills, "
            "where rivers carry it back to the sea.")
    return espeak(out_dir, "en", text, "reading")


def slow_reading(out_dir):
    # Someone reading a question slowly to themselves: long syllables, the
    # hardest speech to tell from a sound that merely wavers.
    text = "I am not sure about number twelve. The area of a circle is pi times the radius squared."
    return espeak(out_dir, "en-us", text, "slow", words_per_minute=120)


def conversation(out_dir):
    turns = [
        ("en+m3", "Did you get the answer to question four yet"),
        ("en+f3", "I think it is the second option about the rivers"),
        ("en+m3", "Are you sure it is not the third one"),
        ("en+f3", "Yes, the third one talks about mountains instead"),
    ]
    parts = []
    for k, (voice, text) in enumerate(turns):
        parts += [espeak(out_dir, voice, text, "turn%d" % k), silence(0.35)]
    return np.concatenate(parts[:-1])


def whisper(out_dir):
    text = "Can you read me the answer to the third question, quickly, before she looks"
    return espeak(out_dir, "en+whisper", text, "whisper")


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    manifest = {}
    room_seconds = TOTAL - ROOM_ONSET
    rooms = {
        "fan": fan(room_seconds),
        "air_conditioner": air_conditioner(room_seconds),
        "typing": typing(room_seconds),
        "rain": rain(room_seconds),
        "traffic": traffic(room_seconds),
        "television": television(out_dir, room_seconds),
    }
    for name, sound in rooms.items():
        write_wav(os.path.join(out_dir, name + ".wav"), place(room_floor(), sound, ROOM_ONSET))
        manifest[name] = {"kind": "room", "onset": ROOM_ONSET, "end": TOTAL,
                          "rms": rms(sound)}
    voices = {
        "reading": at_level(reading(out_dir), 0.08),
        "slow_reading": at_level(slow_reading(out_dir), 0.08),
        "conversation": at_level(conversation(out_dir), 0.08),
        # Close to the microphone, a whisper is quieter than speech, but
        # far above a quiet room.
        "whisper": at_level(whisper(out_dir), 0.02),
    }
    for name, sound in voices.items():
        write_wav(os.path.join(out_dir, name + ".wav"), place(room_floor(), sound, VOICE_ONSET))
        manifest[name] = {"kind": "voice", "onset": VOICE_ONSET,
                          "end": min(TOTAL, VOICE_ONSET + len(sound) / RATE), "rms": rms(sound)}
    with open(os.path.join(out_dir, "recordings.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
