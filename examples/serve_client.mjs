// A korva-serve client in Node.js (18 or later; no packages): drives one
// episode of the sample rover and prints each action with the skills that
// decided it.
//
//   korva-serve path/to/agent &          # or the sample agent's copy
//   node examples/serve_client.mjs [URL] [STEPS]
//
// URL defaults to http://127.0.0.1:8000; the token, if the server has one,
// is read from KORVA_SERVE_TOKEN. Node's fetch keeps the connection alive
// between requests. Exit status 1 with the server's message on any error.

const url = process.argv[2] ?? "http://127.0.0.1:8000";
const steps = Number(process.argv[3] ?? 5);
const token = process.env.KORVA_SERVE_TOKEN;

class ServeError extends Error {}

async function call(method, path, body) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await fetch(url + path, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new ServeError(`${method} ${path}: ${response.status}: ${answer.error}`);
  return answer;
}

// An action as the server answers it: arrays with dtype and shape, numpy
// scalars, tuples and dicts tagged (non-finite floats as "nan", "inf", "-inf").
function decodeAction(encoded) {
  if (Array.isArray(encoded)) return encoded.map(decodeAction);
  if (encoded === null || typeof encoded !== "object") return encoded;
  const number = (x) => (typeof x === "string" ? Number(x.replace("inf", "Infinity")) : x);
  const flat = (x) => (Array.isArray(x) ? x.flat(Infinity).map(number) : [number(x)]);
  if ("ndarray" in encoded) return { dtype: encoded.ndarray, shape: encoded.shape, data: flat(encoded.data) };
  if ("scalar" in encoded) return { dtype: encoded.scalar, shape: [], data: [number(encoded.data)] };
  if ("tuple" in encoded) return encoded.tuple.map(decodeAction);
  if ("dict" in encoded) return Object.fromEntries(encoded.dict.map(([k, v]) => [k, decodeAction(v)]));
  if ("float" in encoded) return number(encoded.float);
  throw new ServeError(`not an action: ${JSON.stringify(encoded)}`);
}

function show(action) {
  if (Array.isArray(action)) return `(${action.map(show).join(", ")})`;
  if (action && action.dtype) return `${action.dtype}[${action.shape}] ${action.data.map((x) => +x.toPrecision(4)).join(" ")}`;
  return JSON.stringify(action);
}

function pathText(path, chose) {
  return path.map((skill, k) => (k === 0 ? skill : `${skill} (${chose[k - 1]})`)).join(" -> ");
}

async function main() {
  const ready = await call("GET", "/ready");
  console.log(`agent ${ready.agent}, skill ${ready.skill}, version ${ready.version}`);
  const episode = `node-${process.pid}`;
  await call("POST", `/episodes/${episode}/reset`);
  try {
    for (let step = 0; step < steps; step++) {
      const t = step / Math.max(1, steps - 1);
      const sensors = {                     // the sample rover's sensors
        position: [4 * t - 2, -3 + t],
        velocity: [1.5 - 3 * t, 0.5],
        heading: [0.8 - 1.6 * t],
        battery: [1 - 0.9 * t],
      };
      const answer = await call("POST", "/step", { sensors, episode, path: true });
      console.log(`step ${step}: ${pathText(answer.path, answer.chose)}: ${show(decodeAction(answer.action))}`);
    }
  } finally {
    await call("DELETE", `/episodes/${episode}`);
  }
}

main().catch((error) => {
  console.error(`serve_client: ${error instanceof ServeError ? error.message : error}`);
  process.exit(1);
});
