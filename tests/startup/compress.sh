# Compression services checked against other implementations of the formats:
# what 2194⌶ writes must be read by Python's zlib and by the gzip tool, and
# what they write must be read by 2194⌶ (never comparing compressed bytes).
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

python3 - "$velmor" "$tmp" <<'PY' || failures=$((failures + 1))
import gzip, os, random, subprocess, sys, zlib
velmor, tmp = sys.argv[1], sys.argv[2]
random.seed(17)
data = bytes(random.choice(b"abcdefgh \n") for _ in range(20000)) + bytes(random.randrange(256) for _ in range(3000))

def apl_bytes(b):
    # An int8 vector: the values as APL shows int8 (¯128 … 127).
    return " ".join(str(x - 256 if x > 127 else x).replace("-", "¯") for x in b)

def run(lines):
    r = subprocess.run([velmor, "-script", "MAXWS=256M"], input="\n".join(lines) + "\n",
                       capture_output=True, text=True, encoding="utf-8")
    return r.stdout

def numbers(text):
    return bytes((int(t.replace("¯", "-")) & 255) for t in text.split())

bad = 0
# Velmor compresses; Python and gzip decompress.
out = run(["d←" + apl_bytes(data), "⎕DR d", "⍪2 (2194⌶) d", "'--'", "⍪3 6 (2194⌶) d"])
head, _, rest = out.partition("\n")
if head.strip() != "83":
    print("the data is not int8:", head); bad += 1
z_text, _, g_text = rest.partition("--")
z, g = numbers(z_text), numbers(g_text)
if z[:4] != bytes([8, 201, 2, 0]) or int.from_bytes(z[4:8], "big") != len(data):
    print("zlib header", list(z[:8])); bad += 1
if zlib.decompress(z[8:]) != data:
    print("Python's zlib reads other data"); bad += 1
if g[:4] != bytes([8, 201, 3, 0]):
    print("gzip header", list(g[:8])); bad += 1
with open(os.path.join(tmp, "d.gz"), "wb") as f:
    f.write(g[8:])
if subprocess.run(["gzip", "-dc", os.path.join(tmp, "d.gz")], capture_output=True).stdout != data:
    print("the gzip tool reads other data"); bad += 1

# Python compresses; Velmor decompresses, with and without a header.
zc, gc = zlib.compress(data, 9), gzip.compress(data)
hdr = lambda lib, n: bytes([8, 201, lib, 0]) + n.to_bytes(4, "big")
out = run(["d←" + apl_bytes(data),
           "d≡¯2 (2194⌶) " + apl_bytes(zc),
           "d≡¯3 (2194⌶) " + apl_bytes(gc),
           "d≡0 (2194⌶) " + apl_bytes(hdr(2, len(data)) + zc),
           "d≡0 (219⌶) (" + apl_bytes(hdr(3, len(data))) + ")(" + apl_bytes(gc) + ")"])
if out.split() != ["1", "1", "1", "1"]:
    print("Velmor reads Python's data otherwise:", out[:200]); bad += 1
sys.exit(1 if bad else 0)
PY
[ "$failures" = 0 ] || exit 1
echo "compress: ok"
