// Independent model of the hybrid Noise handshakes (types 2 and 3) built on
// the @noble packages. Runs both handshakes with fixed static and ephemeral
// keys, KEM seeds, pre-shared key and payloads, and writes every message, the
// handshake hashes and the split keys as golden values for the C++ tests.
//
//   node hybrid_handshake.mjs > ../../tests/lan/protocol/hybrid_handshake_golden.json
import { x25519 } from '@noble/curves/ed25519';
import { blake2b } from '@noble/hashes/blake2b';
import { hmac } from '@noble/hashes/hmac';
import { chacha20poly1305 } from '@noble/ciphers/chacha';
import { ml_kem768 } from '@noble/post-quantum/ml-kem';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const ascii = (s) => new TextEncoder().encode(s);
const filled = (size, start) => Uint8Array.from({ length: size }, (_, i) => (start + i * 7) & 0xff);

const HASH = (data) => blake2b(data, { dkLen: 64 });
const HMAC = (key, data) => hmac(blake2b, key, data);
function hkdf(ck, ikm, n) {
  const temp = HMAC(ck, ikm);
  const o1 = HMAC(temp, Uint8Array.of(1));
  const o2 = HMAC(temp, concat(o1, Uint8Array.of(2)));
  if (n === 2) return [o1, o2];
  return [o1, o2, HMAC(temp, concat(o2, Uint8Array.of(3)))];
}
function nonce(n) {
  const out = new Uint8Array(12);
  new DataView(out.buffer).setBigUint64(4, BigInt(n), true);
  return out;
}

const TYPES = {
  2: { name: 'TamrelSafe_XXkem_25519+MLKEM768_ChaChaPoly_BLAKE2b', psk: false,
       patterns: [['e'], ['e', 'ee', 'e1', 's', 'es'], ['ekem1', 's', 'se']] },
  3: { name: 'Noise_IKpsk2hfs_25519+MLKEM768_ChaChaPoly_BLAKE2b', psk: true,
       patterns: [['e', 'es', 'e1', 's', 'ss'], ['e', 'ee', 'ekem1', 'se', 'psk']] },
};

class Side {
  constructor(type, initiator, prologue, s, e, rs, psk, kemSeed, encSeed) {
    Object.assign(this, { type, initiator, s, e, rs, psk, kemSeed, encSeed });
    this.spec = TYPES[type];
    this.h = new Uint8Array(64);
    this.h.set(ascii(this.spec.name));
    this.ck = this.h.slice();
    this.k = null;
    this.n = 0;
    this.mixHash(prologue);
    if (this.spec.psk) this.mixHash(initiator ? rs : x25519.getPublicKey(s));
  }
  mixHash(data) { this.h = HASH(concat(this.h, data)); }
  mixKey(ikm) { const [a, b] = hkdf(this.ck, ikm, 2); this.ck = a; this.k = b.slice(0, 32); this.n = 0; }
  mixKeyAndHash(ikm) {
    const [a, b, c] = hkdf(this.ck, ikm, 3);
    this.ck = a; this.mixHash(b); this.k = c.slice(0, 32); this.n = 0;
  }
  encryptAndHash(p) {
    const c = this.k ? chacha20poly1305(this.k, nonce(this.n++), this.h).encrypt(p) : p;
    this.mixHash(c);
    return c;
  }
  decryptAndHash(c) {
    const p = this.k ? chacha20poly1305(this.k, nonce(this.n++), this.h).decrypt(c) : c;
    this.mixHash(c);
    return p;
  }
  dh(token) {
    const own = { ee: this.e, ss: this.s,
      es: this.initiator ? this.e : this.s, se: this.initiator ? this.s : this.e }[token];
    const remote = { ee: this.re, ss: this.rs,
      es: this.initiator ? this.rs : this.re, se: this.initiator ? this.re : this.rs }[token];
    this.mixKey(x25519.getSharedSecret(own, remote));
  }
  write(index, payload) {
    const parts = [];
    for (const token of this.spec.patterns[index]) {
      if (token === 'e') {
        const pub = x25519.getPublicKey(this.e);
        parts.push(pub); this.mixHash(pub); if (this.spec.psk) this.mixKey(pub);
      } else if (token === 's') {
        parts.push(this.encryptAndHash(x25519.getPublicKey(this.s)));
      } else if (token === 'psk') {
        this.mixKeyAndHash(this.psk);
      } else if (token === 'e1') {
        const { publicKey, secretKey } = ml_kem768.keygen(this.kemSeed);
        this.kemSecret = secretKey;
        parts.push(this.encryptAndHash(publicKey));
      } else if (token === 'ekem1') {
        const { cipherText, sharedSecret } = ml_kem768.encapsulate(this.kemRemote, this.encSeed);
        parts.push(this.encryptAndHash(cipherText));
        this.mixKey(sharedSecret);
      } else {
        this.dh(token);
      }
    }
    parts.push(this.encryptAndHash(payload));
    return concat(...parts);
  }
  read(index, message) {
    let at = 0;
    const take = (n) => { const out = message.slice(at, at + n); at += n; return out; };
    const tag = () => (this.k ? 16 : 0);
    for (const token of this.spec.patterns[index]) {
      if (token === 'e') {
        this.re = take(32); this.mixHash(this.re); if (this.spec.psk) this.mixKey(this.re);
      } else if (token === 's') {
        this.rs = this.decryptAndHash(take(32 + tag()));
      } else if (token === 'psk') {
        this.mixKeyAndHash(this.psk);
      } else if (token === 'e1') {
        this.kemRemote = this.decryptAndHash(take(1184 + tag()));
      } else if (token === 'ekem1') {
        const ciphertext = this.decryptAndHash(take(1088 + tag()));
        this.mixKey(ml_kem768.decapsulate(ciphertext, this.kemSecret));
      } else {
        this.dh(token);
      }
    }
    return this.decryptAndHash(message.slice(at));
  }
  split() { return hkdf(this.ck, new Uint8Array(0), 2).map((o) => o.slice(0, 32)); }
}

function run(type, inputs) {
  const { prologue, initiatorStatic, responderStatic, initiatorEphemeral, responderEphemeral, psk,
          kemSeed, encapsulationSeed, payloads } = inputs;
  const initiatorHasKem = type === 3;  // who writes e1
  const initiator = new Side(type, true, prologue, initiatorStatic, initiatorEphemeral,
    type === 3 ? x25519.getPublicKey(responderStatic) : undefined, psk,
    initiatorHasKem ? kemSeed : undefined, initiatorHasKem ? undefined : encapsulationSeed);
  const responder = new Side(type, false, prologue, responderStatic, responderEphemeral, undefined, psk,
    initiatorHasKem ? undefined : kemSeed, initiatorHasKem ? encapsulationSeed : undefined);
  const messages = [];
  TYPES[type].patterns.forEach((_, index) => {
    const [writer, reader] = index % 2 === 0 ? [initiator, responder] : [responder, initiator];
    const message = writer.write(index, payloads[index]);
    const payload = reader.read(index, message);
    if (hex(payload) !== hex(payloads[index])) throw new Error('payload mismatch');
    messages.push(hex(message));
  });
  if (hex(initiator.h) !== hex(responder.h)) throw new Error('hash mismatch');
  const [first, second] = initiator.split();
  return {
    type,
    inputs: Object.fromEntries(Object.entries(inputs).map(([k, v]) =>
      [k, Array.isArray(v) ? v.map(hex) : hex(v)])),
    messages,
    handshake_hash: hex(initiator.h),
    first_key: hex(first),
    second_key: hex(second),
  };
}

const common = {
  initiatorStatic: filled(32, 1),
  responderStatic: filled(32, 2),
  initiatorEphemeral: filled(32, 3),
  responderEphemeral: filled(32, 4),
  kemSeed: filled(64, 5),
  encapsulationSeed: filled(32, 6),
};
const cases = [
  run(2, { ...common, prologue: ascii('TamrelSafe LAN 2 pairing'), psk: new Uint8Array(0),
           payloads: [new Uint8Array(0), filled(128, 7), filled(128, 8)] }),
  run(3, { ...common, prologue: ascii('TamrelSafe LAN 2 session'), psk: filled(32, 9),
           payloads: [filled(64, 10), filled(64, 11)] }),
];
process.stdout.write(JSON.stringify({
  description: 'Hybrid handshakes (types 2 and 3) computed by tools/oracles/hybrid_handshake.mjs with '
    + '@noble/curves x25519, @noble/hashes blake2b and hmac, @noble/ciphers chacha20poly1305 and '
    + '@noble/post-quantum ml_kem768. Private keys and seeds are inputs; every other value is output.',
  cases,
}, null, 1) + '\n');
