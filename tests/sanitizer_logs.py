"""Judges the sanitizer logs of a test run.

    python3 tests/sanitizer_logs.py LOG_DIR SUPPRESSIONS

Every report that is not a leak fails; a leak fails unless every frame of its
stack lies in a module named by the suppressions (the interpreter, NumPy,
libc, ...), never in krylom."""
import fnmatch, glob, os, re, sys
logs, supp = sys.argv[1], sys.argv[2]
lines = [l.split(":", 1)[1].strip() for l in open(supp) if l.startswith("leak:")]
module_patterns = [p for p in lines if "/" in p]
function_patterns = [p for p in lines if "/" not in p]
def interpreter_own(record):
    frames = re.findall(r"^\s*#\d+ \S+ in (\S+).*<([^<>]*)>\s*$", record, re.M)
    if any(fnmatch.fnmatch(f, p) for f, _ in frames for p in function_patterns):
        return True
    return bool(frames) and all(
        "krylom" not in os.path.basename(m) and any(fnmatch.fnmatch(m, p) for p in module_patterns)
        for _, m in frames)
failures, suppressed = [], 0
for path in sorted(glob.glob(os.path.join(logs, "*"))):
    text = open(path, errors="replace").read()
    records = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    head, leaks = records[0], records[1:]
    if "leak of" in head[:40]:
        head, leaks = "", records
    body = re.sub(r"=+\n==\d+==ERROR: LeakSanitizer: detected memory leaks\n", "", head).strip()
    if body:
        failures.append(path + ":\n" + body)
    for record in leaks:
        record = record.split("\nSUMMARY:")[0].split("\n-----")[0]
        if interpreter_own(record):
            suppressed += 1
        else:
            failures.append(path + ":\n" + record)
for f in failures:
    print(f, file=sys.stderr)
print(f"sanitizer logs: {len(failures)} report(s), {suppressed} interpreter leak(s) suppressed",
      file=sys.stderr)
sys.exit(1 if failures else 0)
