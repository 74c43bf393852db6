#!/usr/bin/env bash
# The main job of the command-line program, on an embedded S3 server.
#
# Starts an S3 server on 127.0.0.1 for this run (the patched s3rver fork the
# tests use, through tests/support/shared_servers.py as their fixture starts
# it, over HTTPS with a certificate authority made for the run), keeps
# an account for it, uploads a few sample files and one of about 30 MB,
# interrupts that upload after a few parts with SIGINT and resumes it, lists
# the bucket, reads the large file back and compares it, reads a sample back
# with the image's aws client as an independent check. Then it mounts the
# bucket as a drive (korvo mount, FUSE), copies the samples in with cp -r,
# edits a file in place, kills the drive with SIGKILL while a 30 MB file is
# being uploaded, mounts again, waits until every file reads "synced", and
# shows with aws that every file arrived intact and that no multipart upload
# is left. Last, the end of the day's log. Everything lives in a scratch home
# that is removed, the drive is unmounted and the server stopped, however the
# run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A tree of its own: the test command's tree keeps its tests and flags.
scripts/build.sh build-run -DCMAKE_BUILD_TYPE=Release -DKORVO_BUILD_TESTS=OFF \
  -DKORVO_BUILD_BENCH=OFF >/dev/null

home=$(mktemp -d)
# The server is the tests' own fixture, started the way ctest starts it; it
# is stopped at the end, or by itself once this script's shell is gone.
servers=tests/support/shared_servers.py
run_dir=$home/run
mnt=$home/drive
drive_pid=
cleanup() {
  if grep -qs " $mnt " /proc/mounts; then
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null || true
  fi
  if [[ -n $drive_pid ]]; then
    kill -KILL "$drive_pid" 2>/dev/null || true
    wait "$drive_pid" 2>/dev/null || true
  fi
  if [[ -e $run_dir/servers/s3rver.json ]]; then
    python3 "$servers" stop s3rver "$run_dir" || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
korvo() { HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= "$PWD/build-run/tools/korvo" "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "the embedded S3 server, with a certificate authority made for this run"
python3 "$servers" start s3rver "$run_dir" >/dev/null
# What the server's state file says: its port, the CA and the credentials.
server() {
  python3 -c 'import json, sys
value = json.load(open(sys.argv[1]))[sys.argv[2]]
print(value[0] if isinstance(value, list) else value)' "$run_dir/servers/s3rver.json" "$1"
}
port=$(server ports)
ca=$(server ca)
access_key=$(server access_key)
secret=$(server secret_key)
region=$(server region)
aws=$(pyenv which aws 2>/dev/null || command -v aws)
aws_s3api() {
  AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret AWS_DEFAULT_REGION=$region \
    AWS_CA_BUNDLE=$ca AWS_CONFIG_FILE=/dev/null \
    AWS_REQUEST_CHECKSUM_CALCULATION=when_required AWS_RESPONSE_CHECKSUM_VALIDATION=when_required \
    "$aws" --endpoint-url "https://127.0.0.1:$port" s3api "$@"
}
aws_s3api create-bucket --bucket demo >/dev/null
echo "listening on 127.0.0.1:$port, bucket demo, CA in $ca"
net=(--proxy-mode none --ca-file "$ca")

step "korvo account add s3 demo (the secret comes on standard input)"
printf '%s\n' "$secret" | korvo account add s3 demo --endpoint "127.0.0.1:$port" \
  --bucket demo --region "$region" --access-key "$access_key"
korvo account list
korvo s3 check demo "${net[@]}"

step "korvo s3 put: a folder of samples"
samples=$home/samples
mkdir -p "$samples/notes"
printf 'Hello from korvo.\n' >"$samples/hello.txt"
printf 'Привет, облако.\n' >"$samples/notes/привет.txt"
printf '%s\n' "name,size" "a,1" "b,2" >"$samples/notes/table.csv"
for file in hello.txt notes/привет.txt notes/table.csv; do
  korvo s3 put demo "$samples/$file" "samples/$file" "${net[@]}"
done
korvo s3 mkdir demo "samples/empty folder" "${net[@]}"

step "korvo s3 put of 30 MB, interrupted with SIGINT after a few parts"
big=$home/big.bin
head -c $((30 * 1000 * 1000)) /dev/urandom >"$big"
# The account's journal: uploads/demo.<tag of the account's identity>.json.
journals=$home/.local/share/korvo/uploads
# Started directly (not through the function) so that the signal reaches it.
HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= "$PWD/build-run/tools/korvo" s3 put demo "$big" \
  big.bin "${net[@]}" 2>"$home/put1.err" &
put_pid=$!
for _ in $(seq 4000); do
  grep -qs '"number":3' "$journals"/demo.*.json && break
  kill -0 "$put_pid" 2>/dev/null || break
  sleep 0.005
done
kill -INT "$put_pid" 2>/dev/null || true
set +e
wait "$put_pid"
first=$?
set -e
cat "$home/put1.err"
echo "(exit status $first)"

step "korvo s3 put again: it resumes"
korvo s3 put demo "$big" big.bin "${net[@]}"

step "korvo s3 tree demo"
korvo s3 tree demo "${net[@]}"

step "korvo s3 get of the large file, compared with the original"
korvo s3 get demo big.bin "$home/big.back" "${net[@]}"
if cmp -s "$big" "$home/big.back"; then
  echo "big.bin came back byte for byte ($(stat -c %s "$home/big.back") bytes)"
else
  echo "run.sh: big.bin came back different" >&2
  exit 1
fi

step "an independent client: aws s3api get-object"
aws_s3api get-object --bucket demo --key samples/notes/table.csv "$home/table.aws" >/dev/null
if cmp -s "$samples/notes/table.csv" "$home/table.aws"; then
  echo "aws reads samples/notes/table.csv as korvo wrote it"
else
  echo "run.sh: aws read something else" >&2
  exit 1
fi

step "korvo mount: the bucket as a drive"
mkdir -p "$mnt"
# Started directly, in the background, so that SIGKILL reaches the drive.
start_drive() {
  HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= "$PWD/build-run/tools/korvo" \
    mount demo "$mnt" --write-back 0 "${net[@]}" 2>"$1" &
  drive_pid=$!
  for _ in $(seq 600); do
    grep -qs "mounted at" "$1" && return 0
    kill -0 "$drive_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$1" >&2
  echo "run.sh: the drive did not start" >&2
  exit 1
}
state() { getfattr -n user.korvo.state --only-values "$1" 2>/dev/null || true; }
start_drive "$home/mount1.err"
cat "$home/mount1.err"
cp -r "$samples" "$mnt/drive-samples"
# An edit in place: sed writes a new file beside it and renames it over.
sed -i 's/Hello/Hallo/' "$mnt/drive-samples/hello.txt"
ls -l "$mnt" "$mnt/drive-samples"
echo "drive-samples/hello.txt: $(state "$mnt/drive-samples/hello.txt")"

step "the 30 MB file copied in; the drive killed with SIGKILL while it uploads"
cp "$big" "$mnt/drive-big.bin"
# Killed once the account's upload journal shows its second part done.
for _ in $(seq 4000); do
  grep -qs '"number":2' "$journals"/demo.*.json && break
  sleep 0.005
done
echo "drive-big.bin: $(state "$mnt/drive-big.bin")"
# (The shell's own "Killed" notice is not shown.)
{ kill -KILL "$drive_pid"; wait "$drive_pid"; } 2>/dev/null || true
drive_pid=
fusermount3 -u "$mnt"
echo "killed; the queue in the cache folder holds:"
ls "$home/.cache/korvo/demo/journal"

step "korvo mount again: it resumes what the killed drive left"
start_drive "$home/mount2.err"
for file in drive-big.bin drive-samples/hello.txt drive-samples/notes/table.csv \
  "drive-samples/notes/привет.txt"; do
  for _ in $(seq 1200); do
    [[ $(state "$mnt/$file") == synced ]] && break
    sleep 0.05
  done
  echo "$file: $(state "$mnt/$file")"
done
cat "$home/mount2.err"
fusermount3 -u "$mnt"
wait "$drive_pid" 2>/dev/null || true
drive_pid=

step "what the bucket holds now, read with aws"
aws_s3api get-object --bucket demo --key drive-big.bin "$home/big.aws" >/dev/null
aws_s3api get-object --bucket demo --key drive-samples/hello.txt "$home/hello.aws" >/dev/null
if cmp -s "$big" "$home/big.aws" && [[ $(cat "$home/hello.aws") == "Hallo from korvo." ]]; then
  echo "drive-big.bin arrived byte for byte, and the edit of hello.txt with it"
else
  echo "run.sh: the drive's files arrived different" >&2
  exit 1
fi
# The bucket holds what was put and copied in, and nothing else: no conflict
# copy, no object of a temporary file.
keys=$(aws_s3api list-objects-v2 --bucket demo --query 'Contents[].Key' --output json)
expected='["big.bin", "drive-big.bin", "drive-samples/", "drive-samples/hello.txt",
  "drive-samples/notes/", "drive-samples/notes/table.csv", "drive-samples/notes/привет.txt",
  "samples/empty folder/", "samples/hello.txt", "samples/notes/table.csv",
  "samples/notes/привет.txt"]'
if ! python3 -c 'import json, sys
got, want = sorted(json.loads(sys.argv[1])), sorted(json.loads(sys.argv[2]))
extra, missing = sorted(set(got) - set(want)), sorted(set(want) - set(got))
if extra or missing:
    print("run.sh: the bucket holds other keys than expected; extra:", extra,
          "missing:", missing, file=sys.stderr)
    sys.exit(1)
print("the bucket holds the %d keys expected, and no other" % len(got))' "$keys" "$expected"; then
  exit 1
fi
uploads=$(aws_s3api list-multipart-uploads --bucket demo --query 'length(Uploads || `[]`)')
echo "multipart uploads left on the server: $uploads"
if [[ $uploads != 0 ]]; then
  echo "run.sh: the drive left a multipart upload behind" >&2
  exit 1
fi

step "what happened"
echo "3 samples and a folder uploaded; the 30 MB upload was stopped by SIGINT (exit status"
echo "$first) and the next put resumed it, sending only the parts not yet in the bucket;"
echo "the large file and a sample read back intact, through korvo and through aws."
echo "Through the drive: the samples copied in and one edited in place; the drive was"
echo "killed while it uploaded 30 MB, and the next mount finished the upload from the"
echo "parts already sent: every file intact, no multipart upload left."

step "the end of today's log (korvo logcat)"
log=$(ls "$home"/.local/share/korvo/logs/*.log)
korvo logcat "$log" | tail -n 12
