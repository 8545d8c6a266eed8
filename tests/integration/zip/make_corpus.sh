#!/bin/sh
# Makes the ZIP corpus in $1: one small tree (nested and empty folders, a
# UTF-8 name, a 0-byte file, a 5 MB file, an executable, a 0600 file and a
# Lua module) packed by the common producers into $1/good/, and archives
# whose entries the extraction rules refuse into $1/bad/, each named after
# the entry and reason it must be refused for.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out/tree" "$out/good" "$out/bad"
umask 022
t=$out/tree
mkdir -p "$t/lib/nested/deeper" "$t/empty/inner" "$t/bin"
printf 'return "from the corpus"\n' > "$t/lib/corpusmod.lua"
printf 'plain text\n' > "$t/lib/nested/deeper/readme.txt"
printf 'Grüße\n' > "$t/lib/naïve-ü.txt"
: > "$t/lib/zero"
head -c 5242880 /dev/urandom > "$t/lib/big.bin"
printf '#!/bin/sh\necho hi\n' > "$t/bin/tool"
chmod 0755 "$t/bin/tool"
printf 'secret\n' > "$t/lib/private"
chmod 0600 "$t/lib/private"
# Times the archives carry (whole seconds, even for DOS times).
find "$t" -exec touch -h -d '2024-03-05 06:07:08 UTC' {} +

here=$(pwd)
cd "$t"
zip -qr "$out/good/zip.zip" .
zip -qr -fz "$out/good/zip-fz.zip" .
zip -qr -0 "$out/good/zip-stored.zip" .
zip -qr - . | cat > "$out/good/zip-stream.zip"
zip -qr -z "$out/good/zip-comment.zip" . <<COMMENT
a comment at the end of the archive
COMMENT
bsdtar --format zip -cf "$out/good/bsdtar.zip" .
bsdtar --format zip -cf "$out/good/bsdtar-names.zip" lib bin empty
7z a -tzip -bso0 -bsp0 "$out/good/7z.zip" . >/dev/null
if command -v jar >/dev/null 2>&1; then LC_ALL=C.UTF-8 jar cfM "$out/good/jar.zip" lib bin empty; fi
cd "$here"
# A prefix before the archive (as a self-extracting stub has).
{ printf '#!/bin/sh\necho stub\nexit 0\n'; cat "$out/good/zip.zip"; } > "$out/good/zip-prefixed.zip"
zip -qA "$out/good/zip-prefixed.zip"

python3 - "$t" "$out" <<'PY'
import os, sys, warnings, zipfile
warnings.simplefilter("ignore")
tree, out = sys.argv[1], sys.argv[2]
for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
    with zipfile.ZipFile(os.path.join(out, "good", "python-%s.zip" % name), "w", method) as z:
        for root, dirs, files in os.walk(tree):
            for d in sorted(dirs):
                z.write(os.path.join(root, d), os.path.relpath(os.path.join(root, d), tree))
            for f in sorted(files):
                z.write(os.path.join(root, f), os.path.relpath(os.path.join(root, f), tree))

def archive(name, entries, method=zipfile.ZIP_DEFLATED):
    path = os.path.join(out, "bad", name + ".zip")
    with zipfile.ZipFile(path, "w", method) as z:
        z.writestr("fine.txt", "fine", zipfile.ZIP_DEFLATED)
        for info, data in entries:
            info.compress_type = method
            z.writestr(info, data)
    return path

def unix(name, mode):
    i = zipfile.ZipInfo(name, (2024, 3, 5, 6, 7, 8))
    i.create_system = 3
    i.external_attr = mode << 16
    return i

archive("parent", [(unix("a/../../escape.txt", 0o100644), "evil")])
archive("absolute", [(unix("/tmp/nq-zip-absolute.txt", 0o100644), "evil")])
archive("symlink", [(unix("link", 0o120777), "/etc/passwd")])
archive("device", [(unix("dev", 0o020644), "")])
archive("fifo", [(unix("fifo", 0o010644), "")])
archive("backslash-unix", [(unix("a\\b\\c", 0o100644), "x")])
archive("duplicate", [(unix("fine.txt", 0o100644), "again")])
archive("bzip2", [(unix("packed.txt", 0o100644), "x" * 100)], zipfile.ZIP_BZIP2)
archive("lzma", [(unix("packed.txt", 0o100644), "x" * 100)], zipfile.ZIP_LZMA)
# A name that is not UTF-8: written with a placeholder of the same length,
# then patched in the local header and the central directory.
p = archive("not-utf8", [(unix("bad-@@.txt", 0o100644), "x")])
data = open(p, "rb").read().replace(b"bad-@@.txt", b"bad-\xff\xfe.txt")
open(p, "wb").write(data)
# Names from a DOS system use "\" as their separator, as unzip reads them.
with zipfile.ZipFile(os.path.join(out, "good", "python-dos-backslash.zip"), "w") as z:
    for name, data in (("dos\\sub\\file.txt", "dos"), ("dos\\empty\\", "")):
        i = zipfile.ZipInfo(name, (2024, 3, 5, 6, 7, 8))
        i.create_system = 0
        i.external_attr = 0x10 if name.endswith("\\") else 0x20
        z.writestr(i, data)
PY
# Deflate64, which only 7z writes here.
mkdir -p "$out/d64"
head -c 200000 /dev/zero > "$out/d64/zeros.bin"
(cd "$out/d64" && 7z a -tzip -mm=Deflate64 -bso0 -bsp0 "$out/bad/deflate64.zip" zeros.bin >/dev/null)
rm -rf "$out/d64"
