// A stand-in engine for the LAN probe: answers every connection with the
// plain hello frame (what the probe wants, and what a pairing request cannot
// use), then closes it.
import net from "node:net";

export function startHelloServer(host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => {
      socket.on("error", () => {});
      socket.once("data", () => {
        const body = Buffer.from(JSON.stringify({ t: "hello" }));
        const head = Buffer.alloc(4);
        head.writeUInt32BE(body.length);
        socket.end(Buffer.concat([head, body]));
      });
    });
    server.on("error", reject);
    server.listen(0, host, () => resolve(server));
  });
}
