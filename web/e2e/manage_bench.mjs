// The Manage area's figures are taken by bench/manage_bench.mjs; this path runs it as well.
// Usage: node e2e/manage_bench.mjs /path/to/vorn-rozirari [tasks,tasks…] [runs]
await import("../../bench/manage_bench.mjs");
