// The independent MAVLink peer (node-mavlink) on the other end of the frame tests.
//
//   node peer_frames.js <node_modules> parse <file>
//     Splits and decodes the frames in <file>; prints one line per good frame,
//       <V1|V2> sys=<id> comp=<id> seq=<n> id=<msgid> len=<payload bytes> <field>=<value> ...
//     with the fields in wire order, then "stats valid=<n> invalid=<n> unknown=<n>".
//   node peer_frames.js <node_modules> emit <file>
//     Writes the frames of the cases below, one after the other, into <file>.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, mode, file] = process.argv.slice(2);
if (!modules || !file || (mode !== 'parse' && mode !== 'emit')) {
	console.error('usage: node peer_frames.js <node_modules> parse|emit <file>');
	process.exit(2);
}
const mavlink = require(path.resolve(modules, 'node-mavlink'));
const { common, minimal, MavLinkProtocolV1, MavLinkProtocolV2, MavLinkPacketSignature } = mavlink;
const REGISTRY = { ...minimal.REGISTRY, ...mavlink.standard.REGISTRY, ...common.REGISTRY };

function formatValue(value) {
	if (Array.isArray(value)) {
		return '[' + value.map(formatValue).join(',') + ']';
	}
	if (typeof value === 'string') {
		return JSON.stringify(value);
	}
	return String(value);
}

function parse() {
	const splitter = new mavlink.MavLinkPacketSplitter();
	const parser = splitter.pipe(new mavlink.MavLinkPacketParser());
	parser.on('data', packet => {
		const h = packet.header;
		const proto = packet.protocol instanceof MavLinkProtocolV1 ? 'V1' : 'V2';
		const words = [proto, `sys=${h.sysid}`, `comp=${h.compid}`, `seq=${h.seq}`, `id=${h.msgid}`,
			`len=${h.payloadLength}`];
		const clazz = REGISTRY[h.msgid];
		if (clazz) {
			const data = packet.protocol.data(packet.payload, clazz);
			for (const f of clazz.FIELDS) {
				words.push(`${f.source}=${formatValue(data[f.name])}`);
			}
		}
		console.log(words.join(' '));
	});
	parser.on('end', () => {
		console.log(`stats valid=${splitter.validPackages} invalid=${splitter.invalidPackages} ` +
			`unknown=${splitter.unknownPackagesCount}`);
	});
	splitter.end(fs.readFileSync(file));
}

// A message that the firmware's table does not have, defined the way the peer defines its own.
class PrivateMessage extends mavlink.MavLinkData {
	static MSG_ID = 4242;
	static MSG_NAME = 'PRIVATE_MESSAGE';
	static PAYLOAD_LENGTH = 6;
	static MAGIC_NUMBER = 77;
	static FIELDS = [
		new mavlink.MavLinkPacketField('value', 'value', 0, false, 4, 'uint32_t', ''),
		new mavlink.MavLinkPacketField('count', 'count', 4, false, 2, 'uint16_t', ''),
	];
	constructor() {
		super();
		this.value = 0;
		this.count = 0;
	}
}

function emit() {
	const v1 = new MavLinkProtocolV1(11, 12);
	const v2 = new MavLinkProtocolV2(21, 22);
	const frames = [];

	// 1: version 1 frame that carries extension fields.
	const sys = new common.SysStatus();
	sys.onboardControlSensorsPresent = 0x0102;
	sys.load = 500;
	sys.voltageBattery = 12600;
	sys.currentBattery = -1;
	sys.batteryRemaining = 87;
	sys.onboardControlSensorsPresentExtended = 1;
	sys.onboardControlSensorsEnabledExtended = 2;
	sys.onboardControlSensorsHealthExtended = 3;
	frames.push(v1.serialize(sys, 1));

	// 2: version 2 frame whose zero tail (the three rates) is truncated.
	const att = new common.Attitude();
	att.timeBootMs = 123456;
	att.roll = 0.5;
	att.pitch = -0.25;
	att.yaw = 3;
	frames.push(v2.serialize(att, 2));

	// 3: text field.
	const pv = new common.ParamValue();
	pv.paramId = 'SYS_AUTOSTART';
	pv.paramValue = 12.5;
	pv.paramType = 9;
	pv.paramCount = 979;
	pv.paramIndex = 3;
	frames.push(v2.serialize(pv, 3));

	// 4: corrupted checksum.
	const hb = new minimal.Heartbeat();
	hb.type = 6;
	hb.autopilot = 8;
	hb.mavlinkVersion = 3;
	const bad = Buffer.from(v2.serialize(hb, 4));
	bad[bad.length - 2] ^= 0xFF;
	frames.push(bad);

	// 5: message id the firmware's table does not have.
	const priv = new PrivateMessage();
	priv.value = 0xDEADBEEF;
	priv.count = 7;
	frames.push(v2.serialize(priv, 5));

	// 6: all-zero payload, truncated to nothing.
	frames.push(v2.serialize(new common.MissionRequestList(), 6));

	// 7: signed frame (the firmware does not check signatures).
	const cmd = new common.CommandLong();
	cmd.targetSystem = 1;
	cmd.targetComponent = 1;
	cmd.command = 400;
	cmd._param1 = 1;
	cmd._param7 = -2.5;
	const signer = new MavLinkProtocolV2(21, 22, MavLinkProtocolV2.IFLAG_SIGNED);
	const key = MavLinkPacketSignature.key('frame test');
	frames.push(signer.sign(signer.serialize(cmd, 7), 3, key, Date.UTC(2025, 0, 1)));

	// 8: 64-bit field.
	const st = new common.SystemTime();
	st.timeUnixUsec = 1700000000123456n;
	st.timeBootMs = 42;
	frames.push(v2.serialize(st, 8));

	// 9: id above 255 (version 2 only).
	const pver = new common.ProtocolVersion();
	pver.version = 200;
	pver.minVersion = 100;
	pver.maxVersion = 200;
	pver.specVersionHash = [1, 2, 3, 4, 5, 6, 7, 8];
	pver.libraryVersionHash = [0, 0, 0, 0, 0, 0, 0, 9];
	frames.push(v2.serialize(pver, 9));

	// 10: plain version 1 heartbeat after all of the above.
	hb.customMode = 0x30000;
	frames.push(v1.serialize(hb, 10));

	fs.writeFileSync(file, Buffer.concat(frames));
}

if (mode === 'parse') {
	parse();
} else {
	emit();
}
