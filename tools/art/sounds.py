"""Every clip Salvo's screen designs can name, by name: short, soft sounds
synthesised from sine partials with smooth envelopes (no hard edges, no
clipping), mono, 22050 Hz, 16-bit, each well under a second and a half.

`clip(name)` gives the samples (floats in -1..1) or None when there is no
sound for that name. The noise of the splash comes from a seeded generator,
so every run writes the same bytes.
"""

import math
import random
import struct
import wave

RATE = 22050


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def mix(into, samples, at):
    start = int(at * RATE)
    need = start + len(samples)
    if len(into) < need:
        into.extend([0.0] * (need - len(into)))
    for i, s in enumerate(samples):
        into[start + i] += s
    return into


def note(freq, seconds, volume=0.5, attack=0.008, decay=3.0, partials=((1, 1.0), (2, 0.25), (3, 0.08)),
         vibrato=0.0):
    """A bell-like note: a quick rise, then an exponential fall; a few soft
    partials for warmth."""
    n = int(RATE * seconds)
    out = []
    norm = sum(a for _, a in partials)
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / attack) * math.exp(-decay * t)
        # A short release so the note ends at zero.
        tail = min(1.0, (n - i) / (0.02 * RATE))
        v = 0.0
        ph = 2 * math.pi * freq * t + vibrato * math.sin(2 * math.pi * 5.5 * t)
        for k, a in partials:
            v += a * math.sin(k * ph)
        out.append(volume * env * tail * v / norm)
    return out


def glide(f0, f1, seconds, volume=0.5, attack=0.005, decay=6.0):
    """A tone sliding from f0 to f1 (a drop into water)."""
    n = int(RATE * seconds)
    out, phase = [], 0.0
    for i in range(n):
        t = i / RATE
        fr = f1 + (f0 - f1) * math.exp(-t * 9)
        phase += 2 * math.pi * fr / RATE
        env = min(1.0, t / attack) * math.exp(-decay * t) * min(1.0, (n - i) / (0.02 * RATE))
        out.append(volume * env * (math.sin(phase) + 0.2 * math.sin(2 * phase)) / 1.2)
    return out


def soft_noise(seconds, volume, seed, cutoff=0.08, decay=7.0, attack=0.01):
    """Noise through two one-pole low-pass filters: a hiss of spray, not a
    crackle."""
    rnd = random.Random(seed)
    n = int(RATE * seconds)
    out, a, b = [], 0.0, 0.0
    for i in range(n):
        t = i / RATE
        a += cutoff * (rnd.uniform(-1, 1) - a)
        b += cutoff * (a - b)
        env = min(1.0, t / attack) * math.exp(-decay * t) * min(1.0, (n - i) / (0.02 * RATE))
        out.append(volume * env * b * 6)
    return out


def normalise(samples, peak=0.7):
    top = max(abs(s) for s in samples) or 1.0
    return [s * peak / top for s in samples]


# Equal temperament from A4 = 440 Hz.
def hz(semitones_from_a4):
    return 440.0 * 2 ** (semitones_from_a4 / 12.0)


C5, D5, E5, F5, G5, A5, B5 = (hz(s) for s in (3, 5, 7, 8, 10, 12, 14))
C6, D6, E6 = hz(15), hz(17), hz(19)
A4, G4, E4, C4, D4 = hz(0), hz(-2), hz(-5), hz(-9), hz(-7)


def tile_splash():
    # A shell into the sea: a falling "bloop" and a short hiss of spray.
    s = glide(620, 170, 0.55, volume=0.6)
    mix(s, soft_noise(0.5, 0.35, seed=11, cutoff=0.12, decay=8), 0.01)
    return normalise(s, 0.65)


def win_fanfare():
    # The fleet found: a rising major arpeggio, the last note held.
    s = silence(0.05)
    for i, fr in enumerate([C5, E5, G5]):
        mix(s, note(fr, 0.45, 0.5, decay=5.0), 0.02 + i * 0.12)
    mix(s, note(C6, 0.9, 0.55, decay=2.6, vibrato=0.6), 0.38)
    mix(s, note(G5, 0.9, 0.25, decay=2.6), 0.38)
    return normalise(s, 0.7)


def match_win():
    # A won (or drawn) match: two bright chords, up a fourth.
    s = silence(0.05)
    for fr in (G5, B5, D6):
        mix(s, note(fr, 0.35, 0.3, decay=6.0), 0.0)
    for fr in (C6, E6, G5):
        mix(s, note(fr, 0.95, 0.32, decay=2.8, vibrato=0.5), 0.22)
    return normalise(s, 0.68)


def match_lose():
    # A lost match: a soft falling minor line, low and short.
    s = silence(0.02)
    for i, fr in enumerate([E5, C5, A4]):
        mix(s, note(fr, 0.5 if i < 2 else 0.8, 0.45, decay=4.0 if i < 2 else 2.5,
                    partials=((1, 1.0), (2, 0.15))), i * 0.22)
    mix(s, note(A4 / 2, 0.8, 0.25, decay=2.5, partials=((1, 1.0),)), 0.44)
    return normalise(s, 0.6)


def turn_change():
    # Your turn / their turn: a light two-note chime.
    s = silence(0.01)
    mix(s, note(G5, 0.3, 0.45, decay=9.0, partials=((1, 1.0), (3, 0.1))), 0.0)
    mix(s, note(C6, 0.45, 0.45, decay=7.0, partials=((1, 1.0), (3, 0.1))), 0.11)
    return normalise(s, 0.55)


def tile_select():
    # A tile joins the salvo: a short, soft tick.
    s = note(E6, 0.09, 0.4, attack=0.002, decay=40.0, partials=((1, 1.0), (2, 0.1)))
    return normalise(s, 0.45)


def tile_report():
    # The salvo's report: two quick notes, down a third.
    s = silence(0.005)
    mix(s, note(G5, 0.14, 0.45, attack=0.003, decay=20.0), 0.0)
    mix(s, note(E5, 0.22, 0.45, attack=0.003, decay=14.0), 0.07)
    return normalise(s, 0.5)


def tile_open():
    # A cell opened: a round, low pop.
    s = glide(300, 460, 0.12, volume=0.5)
    return normalise(s, 0.5)


SOUNDS = {
    "tile_select": tile_select,
    "tile_report": tile_report,
    "tile_open": tile_open,
    "tile_splash": tile_splash,
    "win_fanfare": win_fanfare,
    "match_win": match_win,
    "match_lose": match_lose,
    "turn_change": turn_change,
}


def clip(name):
    make = SOUNDS.get(name)
    return make() if make else None


def wav_bytes(samples):
    import io
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(round(max(-1.0, min(1.0, s)) * 32767)))
                               for s in samples))
    return buf.getvalue()
