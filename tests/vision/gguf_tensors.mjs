// Prints what the third-party GGUF parser reads from a file, as JSON:
// {"kv": {key: value}, "tensors": [[name, dtype, [shape...]], ...]}. Big
// integers become numbers; arrays are dropped (the tests read scalars).
//
// Usage: node gguf_tensors.mjs JS_DIR FILE.gguf
import { createRequire } from "module";

const require = createRequire(import.meta.url);
const { gguf } = require(process.argv[2] + "/node_modules/@huggingface/gguf");

const { metadata, tensorInfos } = await gguf(process.argv[3], { allowLocalFile: true });
const kv = {};
for (const [key, value] of Object.entries(metadata)) {
  if (!Array.isArray(value)) {
    kv[key] = typeof value === "bigint" ? Number(value) : value;
  }
}
const tensors = tensorInfos.map((t) => [t.name, t.dtype, t.shape.map(Number)]);
console.log(JSON.stringify({ kv, tensors }));
