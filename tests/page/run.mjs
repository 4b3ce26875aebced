// Runs the browser tests of the page with node's test runner, or exits 77
// (skipped) when the browser or playwright-core is not installed.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.LK_CHROMIUM || '/usr/bin/chromium';
const missing = [];
if (!fs.existsSync(chromium)) missing.push(chromium);
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) missing.push('tests/page/node_modules (npm ci)');
if (missing.length) {
  console.log('skipped: missing ' + missing.join(', '));
  process.exit(77);
}
const files = process.argv.slice(2).map(f => path.join(here, f));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
