// check_answers.mjs DESCRIPTION ANSWERS_DIR: every answer recorded in the
// folder checked against the description; exits 1 naming each that does not
// fit, 77 when none was recorded (the process tests did not run).

import fs from 'node:fs';
import path from 'node:path';

import { Description, parseRecord } from './answers.mjs';

const [documentPath, dir] = process.argv.slice(2);
const description = new Description(JSON.parse(fs.readFileSync(documentPath, 'utf8')));
const files = fs.existsSync(dir)
  ? fs.readdirSync(dir).filter((name) => name.endsWith('.answer')).sort()
  : [];
if (files.length === 0) {
  console.log(`no answers recorded in ${dir}: skipped`);
  process.exit(77);
}

let checked = 0;
let skipped = 0;
const failures = [];
for (const name of files) {
  const answer = parseRecord(fs.readFileSync(path.join(dir, name), 'utf8'));
  const problem = description.check(answer);
  if (problem?.skipped) {
    ++skipped;
  } else if (problem) {
    failures.push(`${name}: ${answer.method} ${answer.target} -> ${answer.status}: ${problem}`);
  } else {
    ++checked;
  }
}
for (const failure of failures) console.log(failure);
console.log(
  `${checked} answers fit the description, ${failures.length} do not, ` +
    `${skipped} on paths it does not describe`,
);
process.exit(failures.length === 0 ? 0 : 1);
