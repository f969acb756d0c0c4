# Showing and formatting huge arrays (⍕, ⎕FMT monadic and dyadic): the text is never built beyond a bound
# set by the workspace size. With MAXWS=64M a hundred million booleans are
# WS FULL to show or format, and the process never grows past a few hundred
# megabytes (the text alone would need more than a gigabyte).
set -u
velmor=$1
python3 - "$velmor" <<'PY'
import resource, subprocess, sys
velmor = sys.argv[1]
lines = ["x←1E8⍴1", "x", "⍴⍕x", "⍴⎕FMT x", "⍴'I1'⎕FMT ⍪x", "⍴⍕x[⍳1E6]", ")OFF"]
r = subprocess.run([velmor, "-script", "MAXWS=64M"], input="\n".join(lines) + "\n",
                   capture_output=True, text=True, encoding="utf-8", timeout=120)
peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
bad = 0
if r.stdout.count("WS FULL") != 4:
    print("want four WS FULL:", r.stdout[:400]); bad += 1
if "1999999" not in r.stdout:
    print("a million booleans are formatted:", r.stdout[-200:]); bad += 1
if peak_mb > 400:
    print(f"peak memory {peak_mb:.0f} MB"); bad += 1
sys.exit(1 if bad else 0)
PY
