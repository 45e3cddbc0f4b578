// Opens a flight log with the independent reader and prints what it found as
// one line of JSON: formats (with the record size each describes, without
// trailing padding), subscriptions with their message counts and the
// distinct data sizes seen, information, parameters, logging messages,
// dropouts. Exit status 2 when the reader cannot open the log.
//   node ulog_reader.js <node_modules folder> <log file>
'use strict';

const path = require('path');
const modules = process.argv[2];
const { ULog } = require(path.join(modules, '@foxglove/ulog'));
const { FileReader } = require(path.join(modules, '@foxglove/ulog/node'));

const SIZES = {
  int8_t: 1, uint8_t: 1, bool: 1, char: 1, int16_t: 2, uint16_t: 2,
  int32_t: 4, uint32_t: 4, float: 4, int64_t: 8, uint64_t: 8, double: 8,
};

function recordSize(name, definitions, top) {
  const def = definitions.get(name);
  if (def === undefined) {
    return -1;
  }
  let fields = def.fields.slice();
  if (top) {
    while (fields.length > 0 && fields[fields.length - 1].name.startsWith('_padding')) {
      fields.pop();
    }
  }
  let size = 0;
  for (const f of fields) {
    const one = f.isComplex ? recordSize(f.type, definitions, false) : SIZES[f.type];
    if (one === undefined || one < 0) {
      return -1;
    }
    size += one * (f.arrayLength === undefined ? 1 : f.arrayLength);
  }
  return size;
}

function plain(value) {
  if (typeof value === 'bigint') {
    return value.toString();
  }
  if (Array.isArray(value)) {
    return value.map(plain);
  }
  return value;
}

async function main() {
  const log = new ULog(new FileReader(process.argv[3]));
  try {
    await log.open();
  } catch (e) {
    console.log(JSON.stringify({ error: String(e) }));
    process.exit(2);
  }
  const header = log.header;
  const out = {
    version: header.version,
    compat: header.flagBits ? header.flagBits.compatibleFlags : null,
    formats: {},
    info: {},
    parameters: {},
    subscriptions: [],
    logs: [],
    dropouts: [],
    unknown: 0,
    others: {},
  };
  for (const [name] of header.definitions) {
    out.formats[name] = recordSize(name, header.definitions, true);
  }
  for (const [key, value] of header.information) {
    out.info[key] = plain(value);
  }
  for (const [key, p] of header.parameters) {
    out.parameters[key] = { value: p.value, defaultTypes: p.defaultTypes };
  }
  const sizes = new Map();
  const counts = new Map();
  for await (const msg of log.readMessages()) {
    if (msg.type === 68) { // 'D'
      counts.set(msg.msgId, (counts.get(msg.msgId) || 0) + 1);
      if (!sizes.has(msg.msgId)) {
        sizes.set(msg.msgId, new Set());
      }
      sizes.get(msg.msgId).add(msg.data.length);
    } else if (msg.type === 76) { // 'L'
      out.logs.push({ level: msg.logLevel, text: msg.message });
    } else if (msg.type === 79) { // 'O'
      out.dropouts.push(msg.duration);
    } else if (msg.type !== 65 && msg.type !== 83) { // not 'A' nor 'S'
      // Only messages the format defines may appear among the data.
      const letter = String.fromCharCode(msg.type === 0 || msg.type === undefined ? msg.unknownType : msg.type);
      if (!'MPQI'.includes(letter) || msg.unknownType === undefined && msg.type === undefined) {
        out.unknown += 1;
      }
      out.others[letter] = (out.others[letter] || 0) + 1;
    }
  }
  for (const [id, sub] of log.subscriptions) {
    out.subscriptions.push({
      id, name: sub.name, multi: sub.multiId, count: counts.get(id) || 0,
      sizes: sizes.has(id) ? [...sizes.get(id)] : [],
    });
  }
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e) }));
  process.exit(2);
});
