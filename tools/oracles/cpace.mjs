// Independent model of CPace (ristretto255, SHA-512) with this system's
// inputs, built on @noble/curves and @noble/hashes. Covers the zero-padding
// rule of the generator string for password lengths around one SHA-512 block
// and a full exchange with the pairing channel identifier and party names.
//
//   node cpace.mjs > ../../tests/lan/protocol/cpace_golden.json
import { RistrettoPoint } from '@noble/curves/ed25519';
import { sha512 } from '@noble/hashes/sha512';

const hex = (b) => Buffer.from(b).toString('hex');
const ascii = (s) => new TextEncoder().encode(s);
const filled = (size, start) => Uint8Array.from({ length: size }, (_, i) => (start + i * 13) & 0xff);

function leb128(n) {
  const out = [];
  do { let b = n & 0x7f; n >>>= 7; if (n) b |= 0x80; out.push(b); } while (n);
  return Uint8Array.from(out);
}
const lv = (x) => Buffer.concat([leb128(x.length), x]);
const lvCat = (...xs) => new Uint8Array(Buffer.concat(xs.map(lv)));
const DSI = ascii('CPaceRistretto255');

function generator(prs, ci, sid) {
  const z = Math.max(0, 128 - 1 - lv(prs).length - lv(DSI).length);
  const text = lvCat(DSI, prs, new Uint8Array(z), ci, sid);
  return RistrettoPoint.hashToCurve(sha512(text));
}
const scalar = (bytes) => BigInt('0x' + hex(Uint8Array.from(bytes).reverse()));

const ci = ascii('TamrelSafe LAN 2 pairing');
const sid = filled(16, 1);
const generators = [32, 107, 108, 200].map((size) => {
  const prs = filled(size, size);
  return { prs: hex(prs), g: hex(generator(prs, ci, sid).toRawBytes()) };
});

const prs = filled(32, 99);
const ya = filled(32, 5); ya[31] &= 0x0f;
const yb = filled(32, 6); yb[31] &= 0x0f;
const g = generator(prs, ci, sid);
const Ya = g.multiply(scalar(ya)).toRawBytes();
const Yb = g.multiply(scalar(yb)).toRawBytes();
const K = RistrettoPoint.fromHex(Yb).multiply(scalar(ya)).toRawBytes();
const ADa = ascii('listener');
const ADb = ascii('joiner');
const isk = sha512(Buffer.concat([lvCat(ascii('CPaceRistretto255_ISK'), sid, K), lvCat(Ya, ADa), lvCat(Yb, ADb)]));

process.stdout.write(JSON.stringify({
  description: 'CPace values computed by tools/oracles/cpace.mjs with @noble/curves ristretto255 and '
    + '@noble/hashes sha512. CI = "TamrelSafe LAN 2 pairing", ADa = "listener", ADb = "joiner".',
  ci: hex(ci), sid: hex(sid), generators,
  exchange: { prs: hex(prs), ya: hex(ya), yb: hex(yb), Ya: hex(Ya), Yb: hex(Yb), ADa: hex(ADa), ADb: hex(ADb),
              isk: hex(isk) },
}, null, 1) + '\n');
