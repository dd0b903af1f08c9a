'use strict';
// The action kinds of the settings page's table (ui/actions.js, the folder is
// the argument) as JSON lines: one action for each kind, and one for each
// choice of its first select, with whether the phone page does it itself.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const context = { t: (s) => s };
vm.createContext(context);
const source = fs.readFileSync(path.join(process.argv[2], 'actions.js'), 'utf8');
vm.runInContext(`${source}\n;this.kinds = ACTION_KINDS; this.runsOnPhone = runsOnPhone;`, context);

for (const kind of context.kinds) {
  const select = (kind.fields || []).find((f) => f.type === 'select' && !f.when);
  const actions = select && select.choices.length > 0
    ? select.choices.map(([value]) => ({ kind: kind.kind, [select.name]: value }))
    : [{ kind: kind.kind }];
  for (const action of actions) {
    console.log(JSON.stringify({ action, onPhone: context.runsOnPhone(action) }));
  }
}
