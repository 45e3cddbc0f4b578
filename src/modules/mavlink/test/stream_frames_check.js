// The node-mavlink check of a stream test program: runs the program with its frames
// recorded (TAV_STREAM_FRAMES), decodes every recorded frame with node-mavlink and
// compares each field with the value the program's own decoder gave it.
//
//   node stream_frames_check.js <node_modules> <test program> <frames file>
//
// Prints one line per mismatch and ends with "<n> passed, <n> failed" (frames); exits
// non-zero when the program fails, a frame differs or no frame was recorded.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const [modules, program, file] = process.argv.slice(2);
if (!modules || !program || !file) {
	console.error('usage: node stream_frames_check.js <node_modules> <test program> <frames file>');
	process.exit(2);
}
const mavlink = require(path.resolve(modules, 'node-mavlink'));
const { common, minimal } = mavlink;
const REGISTRY = { ...minimal.REGISTRY, ...mavlink.standard.REGISTRY, ...common.REGISTRY };
const MAGIC_NUMBERS = { ...mavlink.MSG_ID_MAGIC_NUMBER };

// Messages of the common message set that node-mavlink's set lacks, declared here from
// the message definitions ("type[length] name", in the definition's order) and laid out
// by the protocol's rule: base fields by element size, largest first.
const MISSING = [
	{ id: 290, name: 'ESC_INFO', fields: ['uint8_t index', 'uint64_t time_usec', 'uint16_t counter', 'uint8_t count',
		'uint8_t connection_type', 'uint8_t info', 'uint16_t[4] failure_flags', 'uint32_t[4] error_count',
		'int16_t[4] temperature'] },
	{ id: 291, name: 'ESC_STATUS', fields: ['uint8_t index', 'uint64_t time_usec', 'int32_t[4] rpm', 'float[4] voltage',
		'float[4] current'] },
	{ id: 380, name: 'TIME_ESTIMATE_TO_TARGET', fields: ['int32_t safe_return', 'int32_t land',
		'int32_t mission_next_item', 'int32_t mission_end', 'int32_t commanded_action'] },
];
const SIZES = { int8_t: 1, uint8_t: 1, char: 1, int16_t: 2, uint16_t: 2, int32_t: 4, uint32_t: 4, float: 4,
	int64_t: 8, uint64_t: 8, double: 8 };

function wireFields(def) {
	const fields = def.fields.map(text => {
		const [, type, length, name] = /^(\w+)(?:\[(\d+)\])? (\w+)$/.exec(text);
		return { type, length: Number(length || 0), name, size: SIZES[type] };
	});
	return fields.map((f, i) => ({ ...f, i })).sort((a, b) => b.size - a.size || a.i - b.i);
}

// The CRC-extra byte: X.25 over "NAME " and, in wire order, "type name " of each field
// with the array length as one byte after it.
function crcExtra(def) {
	let crc = 0xffff;
	const bytes = [...Buffer.from(def.name + ' ', 'ascii')];
	for (const f of wireFields(def)) {
		bytes.push(...Buffer.from(`${f.type} ${f.name} `, 'ascii'));
		if (f.length) {
			bytes.push(f.length);
		}
	}
	for (const byte of bytes) {
		let tmp = byte ^ (crc & 0xff);
		tmp = (tmp ^ (tmp << 4)) & 0xff;
		crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xffff;
	}
	return (crc & 0xff) ^ (crc >> 8);
}

for (const def of MISSING) {
	if (REGISTRY[def.id]) {
		continue;
	}
	let offset = 0;
	const fields = wireFields(def).map(f => {
		const field = new mavlink.MavLinkPacketField(f.name, f.name, offset, false, f.size,
			f.length ? `${f.type}[]` : f.type, '', f.length);
		offset += f.size * (f.length || 1);
		return field;
	});
	const clazz = class extends mavlink.MavLinkData {};
	Object.assign(clazz, { MSG_ID: def.id, MSG_NAME: def.name, PAYLOAD_LENGTH: offset, MAGIC_NUMBER: crcExtra(def),
		FIELDS: fields });
	REGISTRY[def.id] = clazz;
	MAGIC_NUMBERS[def.id] = clazz.MAGIC_NUMBER;
}

fs.rmSync(file, { force: true });
const run = childProcess.spawnSync(program, ['--gtest_brief=1'], {
	env: { ...process.env, TAV_STREAM_FRAMES: file }, encoding: 'utf8', maxBuffer: 64 << 20,
});
if (run.status !== 0) {
	process.stdout.write(run.stdout || '');
	process.stdout.write(run.stderr || '');
	console.log(`the test program failed (${run.status === null ? run.signal : 'exit ' + run.status})`);
	process.exit(1);
}

const records = fs.existsSync(file) ?
	fs.readFileSync(file, 'utf8').split('\n').filter(l => l.length > 0).map(l => JSON.parse(l)) : [];

// Both sides as text: 64-bit integers are BigInt here and text in the record, floats are
// compared as float32 (the record has them to 9 digits), NaN and infinities by name.
function same(expected, value, type) {
	if (Array.isArray(expected)) {
		return Array.isArray(value) && value.length === expected.length &&
			expected.every((e, i) => same(e, value[i], type));
	}
	if (typeof expected === 'string' && type.startsWith('char')) {
		return typeof value === 'string' && value.replace(/\0+$/, '') === expected;
	}
	if (typeof value === 'bigint') {
		return String(value) === String(expected);
	}
	if (typeof expected === 'string') {   // "NaN", "Infinity", "-Infinity"
		return String(value) === expected;
	}
	if (type.startsWith('float')) {
		return Math.fround(value) === Math.fround(expected);
	}
	return value === expected;
}

function show(value) {
	return JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? v.toString() : v));
}

let passed = 0;
let failed = 0;
// The frames go through one splitter and parser in order; a frame that node-mavlink
// does not take (bad checksum, unknown length) is reported as missing.
const pending = records.slice();
const splitter = new mavlink.MavLinkPacketSplitter({}, { magicNumbers: MAGIC_NUMBERS });
const parser = splitter.pipe(new mavlink.MavLinkPacketParser());

function missing(record) {
	failed++;
	console.log(`${record.test} message ${record.id}: node-mavlink took no frame ${record.frame}`);
}

parser.on('data', packet => {
	const hex = packet.buffer.toString('hex');
	while (pending.length > 0 && pending[0].frame !== hex) {
		missing(pending.shift());
	}
	const record = pending.shift();
	if (!record) {
		failed++;
		console.log(`a frame that was not recorded: ${hex}`);
		return;
	}
	const problems = [];
	const clazz = REGISTRY[packet.header.msgid];
	if (packet.header.msgid !== record.id) {
		problems.push(`message id ${packet.header.msgid}, recorded ${record.id}`);
	} else if (!clazz) {
		problems.push('node-mavlink does not know the message');
	} else {
		const data = packet.protocol.data(packet.payload, clazz);
		const names = new Set(Object.keys(record.fields));
		for (const f of clazz.FIELDS) {
			if (!names.delete(f.source)) {
				problems.push(`${f.source}: not in the recorded fields`);
			} else if (!same(record.fields[f.source], data[f.name], f.type)) {
				problems.push(`${f.source}: node-mavlink ${show(data[f.name])}, recorded ${show(record.fields[f.source])}`);
			}
		}
		for (const n of names) {
			problems.push(`${n}: node-mavlink has no such field`);
		}
	}
	if (problems.length === 0) {
		passed++;
	} else {
		failed++;
		const name = clazz ? clazz.MSG_NAME : record.id;
		for (const p of problems) {
			console.log(`${record.test} ${name}: ${p}`);
		}
	}
});

parser.on('end', () => {
	pending.forEach(missing);
	if (records.length === 0) {
		console.log('no frame was recorded');
		failed++;
	}
	console.log(`${passed} passed, ${failed} failed`);
	process.exitCode = failed === 0 ? 0 : 1;
});

splitter.end(Buffer.concat(records.map(r => Buffer.from(r.frame, 'hex'))));
