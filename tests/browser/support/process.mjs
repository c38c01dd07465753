// What the browser tests share: free loopback ports and a child's stdout read line by line.
import { createServer } from "node:http";
import { createInterface } from "node:readline";

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Lines of a child's stdout, awaited one by one with a deadline.
export function lines(child) {
  const queue = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const w = waiting.shift();
    if (w) w(line);
    else queue.push(line);
  });
  return (ms = 10000) =>
    queue.length
      ? Promise.resolve(queue.shift())
      : new Promise((resolve, reject) => {
          const t = setTimeout(() => reject(new Error("no line in time")), ms);
          waiting.push((l) => {
            clearTimeout(t);
            resolve(l);
          });
        });
}
