// Renders the logo's SVG source to the 1080x1080 PNG the page ships (needs rsvg-convert, Debian's librsvg2-bin).
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const assets = fileURLToPath(new URL('../src/assets/', import.meta.url));
execFileSync('rsvg-convert', [
  '--width',
  '1080',
  '--height',
  '1080',
  '--output',
  assets + 'logo.png',
  assets + 'logo.svg',
]);
console.log('wrote logo.png');
