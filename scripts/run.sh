#!/usr/bin/env bash
# The main job of the command-line program, on an embedded S3 server.
#
# Starts an S3 server on 127.0.0.1 for this run (the patched s3rver fork the
# tests use, over HTTPS with a certificate authority made for the run), keeps
# an account for it, uploads a few sample files and one of about 30 MB,
# interrupts that upload after a few parts with SIGINT and resumes it, lists
# the bucket, reads the large file back and compares it, reads a sample back
# with the image's aws client as an independent check, and prints the end of
# the day's log. Everything lives in a scratch home that is removed, and the
# server is stopped, however the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A tree of its own: the test command's tree keeps its tests and flags.
scripts/build.sh build-run -DCMAKE_BUILD_TYPE=Release -DKORVO_BUILD_TESTS=OFF \
  -DKORVO_BUILD_BENCH=OFF >/dev/null

home=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
korvo() { HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= "$PWD/build-run/tools/korvo" "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "a certificate authority and a server certificate for this run"
certs=$home/certs
mkdir -p "$certs"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=korvo run CA" \
  -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$certs/server.key" \
  -out "$certs/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
  -CAcreateserial -days 1 -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null
echo "made in $certs"

step "the embedded S3 server"
access_key=KORVODEMO
secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
mkdir -p "$home/s3-data"
KORVO_S3RVER_ACCESS_KEY=$access_key KORVO_S3RVER_SECRET=$secret \
  node --openssl-legacy-provider tests/support/s3rver/start.js -s -d "$home/s3-data" \
  -a 127.0.0.1 -p 0 --key "$certs/server.key" --cert "$certs/server.pem" --no-vhost-buckets \
  --configure-bucket demo >"$home/s3.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$home/s3.log" | head -1)
  [[ -n $port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z $port ]]; then
  cat "$home/s3.log" >&2
  echo "run.sh: the S3 server did not start" >&2
  exit 1
fi
echo "listening on 127.0.0.1:$port, bucket demo"
net=(--proxy-mode none --ca-file "$certs/ca.pem")

step "korvo account add s3 demo (the secret comes on standard input)"
printf '%s\n' "$secret" | korvo account add s3 demo --endpoint "127.0.0.1:$port" \
  --bucket demo --region us-east-1 --access-key "$access_key"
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
journal=$home/.local/share/korvo/uploads/demo.json
# Started directly (not through the function) so that the signal reaches it.
HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= "$PWD/build-run/tools/korvo" s3 put demo "$big" \
  big.bin "${net[@]}" 2>"$home/put1.err" &
put_pid=$!
for _ in $(seq 4000); do
  grep -q '"number":3' "$journal" 2>/dev/null && break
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
aws=$(pyenv which aws 2>/dev/null || command -v aws)
AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret AWS_DEFAULT_REGION=us-east-1 \
  AWS_CA_BUNDLE=$certs/ca.pem AWS_CONFIG_FILE=/dev/null \
  AWS_REQUEST_CHECKSUM_CALCULATION=when_required AWS_RESPONSE_CHECKSUM_VALIDATION=when_required \
  "$aws" --endpoint-url "https://127.0.0.1:$port" s3api get-object --bucket demo \
  --key samples/notes/table.csv "$home/table.aws" >/dev/null
if cmp -s "$samples/notes/table.csv" "$home/table.aws"; then
  echo "aws reads samples/notes/table.csv as korvo wrote it"
else
  echo "run.sh: aws read something else" >&2
  exit 1
fi

step "what happened"
echo "3 samples and a folder uploaded; the 30 MB upload was stopped by SIGINT (exit status"
echo "$first) and the next put resumed it where its last completed part ended; the large"
echo "file and a sample read back intact, through korvo and through aws."

step "the end of today's log (korvo logcat)"
log=$(ls "$home"/.local/share/korvo/logs/*.log)
korvo logcat "$log" | tail -n 12
