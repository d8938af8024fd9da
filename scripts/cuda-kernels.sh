#!/usr/bin/env bash
# Lists the kernels of a CUDA build as device code: compiles every source that the build
# compiles with nvcc once more to PTX (same flags) and prints, per source, its __global__
# entries with the host function whose body each one runs, then the total.
#   scripts/cuda-kernels.sh [BUILD_DIR]   (default build-cuda, configured with -DTRELL_BACKEND=cuda)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-cuda}" && pwd)
[[ -f $build/compile_commands.json ]] || { echo "cuda-kernels: no $build/compile_commands.json" >&2; exit 2; }
out=$build/kernel-ptx
mkdir -p "$out"
python3 - "$build/compile_commands.json" "$out" "$root" <<'PY'
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
db, out, root = sys.argv[1], sys.argv[2], sys.argv[3]
entries = [e for e in json.load(open(db)) if "nvcc" in e["command"].split()[0]]
def ptx(e):
    args = shlex.split(e["command"])
    i = args.index("-o"); args[i + 1] = os.path.join(out, os.path.basename(e["file"]) + ".ptx")
    args = [a for a in args if a not in ("-c",) and not a.startswith("-MD") and not a.startswith("-MF")]
    while "-MF" in args: j = args.index("-MF"); del args[j:j + 2]
    args = [a for a in args if not a.startswith("--generate-code") and not a.startswith("-arch")]
    args += ["-ptx", "-arch=sm_80"]
    subprocess.run(args, cwd=e["directory"], check=True, stdout=subprocess.DEVNULL)
    text = open(args[args.index("-o") + 1]).read()
    return e["file"], re.findall(r"\.entry\s+(\S+)\(", text)
with ThreadPoolExecutor(int(os.environ.get("JOBS", "3"))) as pool:
    results = sorted(pool.map(ptx, entries))
total = 0
for path, names in results:
    if not names: continue
    total += len(names)
    demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
    print(f"{os.path.relpath(path, root)}: {len(names)}")
    for d in demangled:
        if not d: continue
        # The kernel template and the function whose lambda it runs.
        m = re.match(r"void (?:trl::device::)?(?:detail::)?(\w+)<(.*)>\(", d)
        if m:
            site = re.search(r"([\w:~<>]+)\([^()]*\)::\{lambda", m.group(2))
            kind, name = m.group(1), site.group(1) if site else m.group(2)[:100]
        else:  # a kernel of its own
            kind, name = "__global__", re.sub(r"\((?!anonymous)[^()]*\)$", "", d)
        name = re.sub(r"_INTERNAL_\w+?::", "", name)
        print(f"  {kind}  {name}")
print(f"{total} kernels in {len(results)} CUDA sources")
PY
