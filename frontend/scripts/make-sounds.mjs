// Synthesises the page's two sound cues as 16-bit PCM WAV files (48 kHz, 0.8 s each).
// Deterministic: running it again writes the same bytes.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const RATE = 48000;
const LENGTH = Math.round(RATE * 0.8);
const assets = fileURLToPath(new URL('../src/assets/', import.meta.url));

function wav(channels) {
  const frames = channels[0].length;
  const count = channels.length;
  const data = Buffer.alloc(frames * count * 2);
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < count; c++) {
      const s = Math.max(-1, Math.min(1, channels[c][i]));
      data.writeInt16LE(Math.round(s * 32767), (i * count + c) * 2);
    }
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(count, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * count * 2, 28);
  header.writeUInt16LE(count * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

function normalise(channels, peak) {
  let max = 0;
  for (const ch of channels) for (const s of ch) max = Math.max(max, Math.abs(s));
  for (const ch of channels) for (let i = 0; i < ch.length; i++) ch[i] *= peak / max;
}

// A short, soft tick: two bright partials and a low body, each dying away within ~40 ms.
function click() {
  const out = new Float64Array(LENGTH);
  for (let i = 0; i < LENGTH; i++) {
    const t = i / RATE;
    const attack = Math.min(1, t / 0.0008);
    out[i] =
      attack *
      (0.55 * Math.sin(2 * Math.PI * 1850 * t) * Math.exp(-t / 0.006) +
        0.25 * Math.sin(2 * Math.PI * 3300 * t) * Math.exp(-t / 0.003) +
        0.45 * Math.sin(2 * Math.PI * 190 * t) * Math.exp(-t / 0.012));
  }
  normalise([out], 0.6);
  return wav([out]);
}

// A rising major arpeggio of bell-like tones spread across the stereo field.
function chime() {
  const left = new Float64Array(LENGTH);
  const right = new Float64Array(LENGTH);
  const notes = [
    { freq: 1046.5, start: 0.0, pan: 0.3 },
    { freq: 1318.51, start: 0.085, pan: 0.5 },
    { freq: 1567.98, start: 0.17, pan: 0.7 },
    { freq: 2093.0, start: 0.255, pan: 0.55 },
  ];
  const partials = [
    { ratio: 1, gain: 1, decay: 0.32 },
    { ratio: 2.0, gain: 0.3, decay: 0.16 },
    { ratio: 3.01, gain: 0.12, decay: 0.09 },
    { ratio: 4.17, gain: 0.06, decay: 0.05 },
  ];
  const fadeStart = 0.62;
  for (const note of notes) {
    const first = Math.round(note.start * RATE);
    for (let i = first; i < LENGTH; i++) {
      const t = (i - first) / RATE;
      const attack = Math.min(1, t / 0.004);
      let s = 0;
      for (const p of partials) {
        s += p.gain * Math.sin(2 * Math.PI * note.freq * p.ratio * t) * Math.exp(-t / p.decay);
      }
      s *= attack;
      left[i] += s * Math.cos((note.pan * Math.PI) / 2);
      right[i] += s * Math.sin((note.pan * Math.PI) / 2);
    }
  }
  // Fade the tail out so the file ends in silence rather than a cut.
  for (let i = 0; i < LENGTH; i++) {
    const t = i / RATE;
    if (t > fadeStart) {
      const g = Math.cos(((t - fadeStart) / (0.8 - fadeStart)) * (Math.PI / 2)) ** 2;
      left[i] *= g;
      right[i] *= g;
    }
  }
  normalise([left, right], 0.7);
  return wav([left, right]);
}

writeFileSync(assets + 'Click.wav', click());
writeFileSync(assets + 'Updated.wav', chime());
console.log('wrote Click.wav and Updated.wav');
