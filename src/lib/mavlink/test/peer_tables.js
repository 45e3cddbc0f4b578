// Prints the message tables of the independent MAVLink peer (node-mavlink with its
// mavlink-mappings definitions), one message per "M" line followed by its fields in wire
// order as "F" lines:
//   M <id> <name> <crc_extra> <min_len> <max_len> <field_count> <set>
//   F <name> <type> <array_length> <offset> <extension 0|1>
// Usage: node peer_tables.js <node_modules folder>
'use strict';
const path = require('path');

const modules = process.argv[2];
if (!modules) {
	console.error('usage: node peer_tables.js <node_modules folder>');
	process.exit(2);
}
const mavlink = require(path.resolve(modules, 'node-mavlink'));

// The sets the firmware's library is generated from, in include order; a later set does not
// replace a message of an earlier one.
const sets = ['minimal', 'standard', 'common', 'development'];
const seen = new Set();
for (const set of sets) {
	const registry = mavlink[set].REGISTRY;
	const ids = Object.keys(registry).map(Number).sort((a, b) => a - b);
	for (const id of ids) {
		if (seen.has(id)) {
			continue;
		}
		seen.add(id);
		const cls = registry[id];
		const fields = cls.FIELDS;
		const firstExtension = fields.find(f => f.extension);
		const minLen = firstExtension ? firstExtension.offset : cls.PAYLOAD_LENGTH;
		console.log(['M', cls.MSG_ID, cls.MSG_NAME, cls.MAGIC_NUMBER, minLen, cls.PAYLOAD_LENGTH, fields.length, set].join(' '));
		for (const f of fields) {
			const type = f.type.replace(/\[\]$/, '').replace(/_mavlink_version$/, '');
			console.log(['F', f.source, type, f.length || 0, f.offset, f.extension ? 1 : 0].join(' '));
		}
	}
}
