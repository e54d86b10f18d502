// A small signaling server for the viewer's tests: the message set and relay rules the viewer
// and the host speak, the viewer's static files on the same port, and handles for tests to
// misbehave on purpose (kick, drop connections, refuse joins).
import { createServer } from 'node:http';
import { createHash, randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const VIEWER_ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const APP_ROOT = join(VIEWER_ROOT, 'app');
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.json': 'application/json', '.png': 'image/png',
};

export async function startFakeSignalingServer({ maxClients = 10 } = {}) {
  const sessions = new Map(); // session id -> {host, passwordHash, remotes: Map, windows}
  const sockets = new Map(); // client id -> socket
  const log = [];
  let refuseJoins = []; // error codes the next joins get

  const http = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    // The ICE servers the real server hands out: none, as it does without a TURN relay.
    if (path === '/ice-servers') {
      response.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      response.end(JSON.stringify({ iceServers: [], ttl: 0 }));
      return;
    }
    // The page as the real server serves it, plus the test pages under /test/.
    const root = path.startsWith('/test/') ? VIEWER_ROOT : APP_ROOT;
    const file = normalize(join(root, path.endsWith('/') ? `${path}index.html` : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      response.end(body);
    } catch {
      response.writeHead(404).end('not found');
    }
  });
  const wss = new WebSocketServer({ server: http, path: '/ws' });

  const send = (socket, message) => {
    if (socket?.readyState === 1) socket.send(JSON.stringify(message));
  };

  wss.on('connection', (socket) => {
    const clientId = randomUUID();
    sockets.set(clientId, socket);
    let role = null;
    let sessionId = null;
    socket.on('message', (data, isBinary) => {
      if (isBinary) return;
      let message;
      try {
        message = JSON.parse(data.toString());
      } catch {
        send(socket, { type: 'error', code: 'invalid_message', message: 'not JSON' });
        return;
      }
      log.push({ from: clientId, role, message });
      switch (message.type) {
        case 'register': {
          sessionId = message.session_id ?? randomUUID();
          role = 'host';
          sessions.set(sessionId, {
            host: clientId, passwordHash: message.config?.password_hash ?? null, remotes: new Set(), windows: [],
          });
          send(socket, { type: 'registered', client_id: clientId, session_id: sessionId });
          break;
        }
        case 'join_session': {
          const refusal = refuseJoins.shift();
          if (refusal) {
            send(socket, { type: 'error', code: refusal, message: `test refusal: ${refusal}` });
            break;
          }
          const session = sessions.get(message.session_id);
          if (!session) {
            send(socket, { type: 'error', code: 'session_not_found', message: 'Session not found' });
            break;
          }
          if (session.passwordHash) {
            if (message.password === null || message.password === undefined) {
              send(socket, { type: 'error', code: 'password_required', message: 'Password required' });
              break;
            }
            const hash = createHash('sha256').update(message.password, 'utf8').digest('hex');
            if (hash !== session.passwordHash) {
              send(socket, { type: 'error', code: 'invalid_password', message: 'Invalid password' });
              break;
            }
          }
          if (session.remotes.size >= maxClients) {
            send(socket, { type: 'error', code: 'session_full', message: 'Session is full' });
            break;
          }
          role = 'remote';
          sessionId = message.session_id;
          session.remotes.add(clientId);
          send(socket, { type: 'registered', client_id: clientId, session_id: sessionId });
          if (session.windows.length) send(socket, { type: 'window_list', windows: session.windows });
          send(sockets.get(session.host), { type: 'peer_joined', peer_id: clientId });
          break;
        }
        case 'window_list': {
          const session = sessions.get(sessionId);
          if (role !== 'host' || !session) break;
          session.windows = message.windows;
          for (const remote of session.remotes) send(sockets.get(remote), { type: 'window_list', windows: message.windows });
          break;
        }
        case 'relay': {
          const session = sessions.get(sessionId);
          if (!session) break;
          const allowed = role === 'host' ? session.remotes.has(message.to) : message.to === session.host;
          if (allowed) send(sockets.get(message.to), { type: 'relay', from: clientId, payload: message.payload });
          break;
        }
        case 'ping':
          send(socket, { type: 'pong' });
          break;
        case 'leave_session':
          leave();
          break;
        default:
          send(socket, { type: 'error', code: 'invalid_message', message: `unknown type ${message.type}` });
      }
    });
    const leave = () => {
      const session = sessions.get(sessionId);
      if (role === 'remote' && session?.remotes.delete(clientId)) {
        send(sockets.get(session.host), { type: 'peer_left', peer_id: clientId });
      }
      role = null;
    };
    socket.on('close', () => {
      leave();
      sockets.delete(clientId);
    });
  });

  await new Promise((ready) => http.listen(0, '127.0.0.1', ready));
  const { port } = http.address();

  return {
    url: `http://127.0.0.1:${port}/`,
    wsUrl: `ws://127.0.0.1:${port}/ws`,
    log,
    sessions,
    // Ids of the remotes joined to a session.
    remotes: (sessionId) => [...(sessions.get(sessionId)?.remotes ?? [])],
    createSession({ sessionId = randomUUID(), password = null } = {}) {
      const passwordHash = password === null ? null : createHash('sha256').update(password, 'utf8').digest('hex');
      sessions.set(sessionId, { host: null, passwordHash, remotes: new Set(), windows: [] });
      return sessionId;
    },
    refuseNextJoins(...codes) {
      refuseJoins = codes;
    },
    kick(clientId, reason) {
      send(sockets.get(clientId), reason === undefined ? { type: 'kicked' } : { type: 'kicked', reason });
      sockets.get(clientId)?.close();
    },
    // Any message to one client, as if the server had sent it.
    sendTo(clientId, message) {
      send(sockets.get(clientId), message);
    },
    sendError(clientId, code, message = '') {
      send(sockets.get(clientId), { type: 'error', code, message });
    },
    // Cuts every remote's connection without a closing handshake, as a crash would.
    dropRemotes(sessionId) {
      for (const id of sessions.get(sessionId)?.remotes ?? []) sockets.get(id)?.terminate();
    },
    async close() {
      for (const socket of sockets.values()) socket.terminate();
      wss.close();
      await new Promise((done) => http.close(done));
    },
  };
}

// Run on its own: `node fake-signaling-server.mjs` prints the URL and serves until killed.
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const server = await startFakeSignalingServer();
  console.log(server.url);
}
