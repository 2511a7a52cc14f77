// A stand-in gateway for tests that need a process, not the product: it listens on
// 127.0.0.1:$OPENCLAW_GATEWAY_PORT after a pause and answers the WebSocket handshake
// (challenge, then a connect request judged by $OPENCLAW_GATEWAY_TOKEN).
import crypto from 'node:crypto';
import http from 'node:http';

const port = Number(process.env.OPENCLAW_GATEWAY_PORT);
const token = process.env.OPENCLAW_GATEWAY_TOKEN;

function frame(text) {
  const data = Buffer.from(text);
  let header;
  if (data.length < 126) {
    header = Buffer.from([0x81, data.length]);
  } else {
    header = Buffer.alloc(4);
    header[0] = 0x81;
    header[1] = 126;
    header.writeUInt16BE(data.length, 2);
  }
  return Buffer.concat([header, data]);
}

const server = http.createServer((req, res) => {
  res.writeHead(200);
  res.end('ok');
});
server.on('upgrade', (req, socket) => {
  socket.on('error', () => {});
  const accept = crypto.createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.write(frame(JSON.stringify({type: 'event', event: 'connect.challenge', payload: {nonce: 'n-1', ts: 1}})));
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const mask = masked ? pending.subarray(offset, offset + 4) : null;
      if (masked) offset += 4;
      if (pending.length < offset + length) return;
      const payload = Buffer.from(pending.subarray(offset, offset + length));
      if (mask) for (let i = 0; i < length; i++) payload[i] ^= mask[i % 4];
      pending = pending.subarray(offset + length);
      if (opcode === 8) {
        socket.end();
        return;
      }
      if (opcode !== 1) continue;
      let request;
      try {
        request = JSON.parse(payload.toString());
      } catch {
        continue;
      }
      if (request.method !== 'connect') continue;
      const reply = request.params?.auth?.token === token
        ? {type: 'res', id: request.id, ok: true, payload: {type: 'hello-ok', protocol: 3}}
        : {type: 'res', id: request.id, ok: false, error: {code: 'INVALID_REQUEST', message: 'unauthorized'}};
      socket.write(frame(JSON.stringify(reply)));
    }
  });
});
process.on('SIGTERM', () => process.exit(0));
// Slow enough to start that a second starter finds the spawn lock taken.
setTimeout(() => server.listen(port, '127.0.0.1'), 2000);
