"""What the S3 benchmarks share: arguments, the servers of a run, the
clients' environment, an S3 account for korvo."""
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVERS = os.path.join(ROOT, "tests", "support", "shared_servers.py")
S3_TOOL = os.path.join(ROOT, "tests", "support", "s3_tool.py")


def arg(name, default):
    """The number after --name on the command line, or |default|."""
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


def build_dir():
    """The first argument that is neither an option nor an option's value (every
    option takes one), or the test command's tree."""
    args = sys.argv[1:]
    values = {i + 1 for i, a in enumerate(args) if a.startswith("--")}
    return next((a for i, a in enumerate(args) if not a.startswith("--") and i not in values),
                os.path.join(ROOT, "build"))


def start(kind, run_dir):
    """Starts server |kind| for this run (it stops when this process ends)
    and returns what its fixture wrote: ports, CA, credentials."""
    subprocess.run([sys.executable, SERVERS, "start", kind, run_dir], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(run_dir, "servers", kind + ".json")) as f:
        return json.load(f)


def stop(kinds, run_dir):
    for kind in kinds:
        subprocess.run([sys.executable, SERVERS, "stop", kind, run_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def image_python():
    """The interpreter behind python3: boto3 and the image's awscli are there."""
    out = subprocess.run(["python3", "-c", "import sys; print(sys.executable)"],
                         capture_output=True, text=True)
    return out.stdout.strip() or "python3"


def image_aws():
    """The image's awscli, without the pyenv shim's start-up in the way."""
    out = subprocess.run(["pyenv", "which", "aws"], capture_output=True, text=True)
    path = out.stdout.strip()
    return path if out.returncode == 0 and path else shutil.which("aws")


def environments(server, home):
    """The environment of korvo, aws and boto3 against |server| (its secret
    never on a command line), and rclone's (remote "ks3:")."""
    url = "https://127.0.0.1:%d" % server["ports"][0]
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME="", XDG_DATA_HOME="",
               AWS_ACCESS_KEY_ID=server["access_key"],
               AWS_SECRET_ACCESS_KEY=server["secret_key"], AWS_CA_BUNDLE=server["ca"],
               AWS_DEFAULT_REGION=server["region"], AWS_ENDPOINT_URL=url, KORVO_S3_ENDPOINT=url,
               AWS_REQUEST_CHECKSUM_CALCULATION="when_required",
               AWS_RESPONSE_CHECKSUM_VALIDATION="when_required", AWS_CONFIG_FILE="/dev/null",
               RCLONE_CONFIG_KS3_TYPE="s3", RCLONE_CONFIG_KS3_PROVIDER="Other",
               RCLONE_CONFIG_KS3_ACCESS_KEY_ID=server["access_key"],
               RCLONE_CONFIG_KS3_SECRET_ACCESS_KEY=server["secret_key"],
               RCLONE_CONFIG_KS3_ENDPOINT=url, RCLONE_CONFIG_KS3_REGION=server["region"],
               RCLONE_CONFIG_KS3_FORCE_PATH_STYLE="true", RCLONE_CA_CERT=server["ca"])
    # rclone's S3 library refuses to start with AWS_CA_BUNDLE beside its own CA.
    return env, dict(env, AWS_CA_BUNDLE="")


def make_bucket(bucket, env):
    subprocess.run([image_python(), S3_TOOL, "mkbucket", bucket], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def add_account(korvo, name, server, bucket, env):
    """`korvo account add s3 NAME` for |bucket|, the secret on standard input."""
    add = subprocess.Popen([korvo, "account", "add", "s3", name, "--endpoint",
                            "127.0.0.1:%d" % server["ports"][0], "--bucket", bucket,
                            "--region", server["region"], "--access-key", server["access_key"]],
                           env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    add.communicate((server["secret_key"] + "\n").encode())
    if add.returncode != 0:
        sys.exit("korvo account add failed")


class Log:
    """Counts the requests of one bucket in the server's access log."""

    def __init__(self, path, bucket):
        self.path, self.bucket = path, bucket

    def mark(self):
        with open(self.path) as f:
            self.start = len(f.readlines())

    def count(self, method, part=""):
        with open(self.path) as f:
            lines = f.readlines()[self.start:]
        prefix = (method + " /" + self.bucket)
        return sum(1 for line in lines if line.startswith(prefix) and part in line)


def log_lines(log):
    with open(log.path) as f:
        return f.readlines()[log.start:]


def requests_for(lines, bucket, key):
    """What the access log |lines| hold for object |key|: part numbers PUT,
    whole PUTs, multipart uploads started and completed."""
    path = "/%s/%s" % (bucket, key)
    found = {"parts": [], "puts": 0, "initiated": 0, "completed": 0}
    for line in lines:
        method, _, target = line.strip().partition(" ")
        where, _, query = target.partition("?")
        if urllib.parse.unquote(where) != path:
            continue
        query = urllib.parse.parse_qs(query, keep_blank_values=True)
        if method == "PUT" and "partNumber" in query:
            found["parts"].append(int(query["partNumber"][0]))
        elif method == "PUT":
            found["puts"] += 1
        elif method == "POST" and "uploads" in query:
            found["initiated"] += 1
        elif method == "POST" and "uploadId" in query:
            found["completed"] += 1
    return found
