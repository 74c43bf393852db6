#!/usr/bin/env python3
"""An independent S3 client for the tests: boto3 of the machine image's Python.

usage: s3_tool.py COMMAND ARGS...
  mkbucket B
  put B KEY FILE
  put-bytes B KEY TEXT
  put-many B PREFIX N [SIZE]     keys PREFIX + zero-padded index (6 digits),
                                 SIZE bytes each (default 0), several threads
  multipart B KEY FILE PARTSIZE  one multipart upload, parts of PARTSIZE bytes
  list B [PREFIX]                every key (all pages), one JSON object a line:
                                 {"key", "size", "etag", "last_modified"}
  get B KEY FILE
  get-all B DIR                  every key of B below DIR as a file (the key's
                                 folders as folders); a key ending in "/"
                                 (a folder marker) as a folder
  head B KEY                     one JSON object: size, etag, last_modified,
                                 content_type
  delete B KEY
  initiate B KEY                 starts a multipart upload and leaves it
                                 unfinished: {"upload": KEY, "id": UPLOAD_ID}
  abort B KEY UPLOAD_ID          AbortMultipartUpload
  uploads B [PREFIX]             one JSON object per unfinished multipart
                                 upload (all pages), in the server's order:
                                 {"upload": KEY, "id": UPLOAD_ID}
  copy B SRC DST [IF_MATCH]      CopyObject within B; IF_MATCH is sent as
                                 x-amz-copy-source-if-match
  request METHOD PATH [BODY] [-H NAME:VALUE]...
                                 one SigV4-signed request for PATH exactly as
                                 given (percent-encoded, query included);
                                 prints the status on the first line, then
                                 the body. Exits 0 whatever the status.

Several commands can run in one process, separated by "--then" arguments:
each runs (an error answer does not stop the next), in order, and the exit
status is the highest of theirs.

The server and the credentials come from the environment, never from the
command line: KORVO_S3_ENDPOINT (https://127.0.0.1:PORT), AWS_ACCESS_KEY_ID,
AWS_SECRET_ACCESS_KEY, AWS_DEFAULT_REGION and AWS_CA_BUNDLE (the test CA).

Exit status: 0 done; 1 the server answered with an error, printed on
standard output as one JSON object {"error": CODE, "status": HTTP status};
2 bad usage or no connection.
"""
import concurrent.futures
import http.client
import json
import os
import ssl
import sys
import urllib.parse

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials
import botocore.exceptions


def usage():
    sys.stderr.write(__doc__)
    sys.exit(2)


def environment(name):
    value = os.environ.get(name)
    if not value:
        sys.stderr.write("s3_tool.py: %s is not set\n" % name)
        sys.exit(2)
    return value


def client():
    config = botocore.config.Config(
        s3={"addressing_style": "path"},
        # The servers under test answer as they do: no retries to hide that.
        retries={"max_attempts": 1, "mode": "standard"},
        max_pool_connections=16,
        # Plain payloads: no aws-chunked bodies with checksum trailers.
        request_checksum_calculation="when_required",
        response_checksum_validation="when_required",
        connect_timeout=10, read_timeout=60)
    return boto3.session.Session().client(
        "s3", endpoint_url=environment("KORVO_S3_ENDPOINT"),
        region_name=environment("AWS_DEFAULT_REGION"),
        aws_access_key_id=environment("AWS_ACCESS_KEY_ID"),
        aws_secret_access_key=environment("AWS_SECRET_ACCESS_KEY"),
        verify=environment("AWS_CA_BUNDLE"), config=config)


def stamp(value):
    return value.isoformat() if hasattr(value, "isoformat") else str(value)


def put_many(s3, bucket, prefix, count, size):
    body = b"k" * size

    def put(index):
        s3.put_object(Bucket=bucket, Key="%s%06d" % (prefix, index), Body=body)

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for future in [pool.submit(put, i) for i in range(count)]:
            future.result()


def multipart(s3, bucket, key, path, part_size):
    upload = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    parts = []
    with open(path, "rb") as f:
        while True:
            chunk = f.read(part_size)
            if not chunk and parts:
                break
            number = len(parts) + 1
            answer = s3.upload_part(Bucket=bucket, Key=key, UploadId=upload,
                                    PartNumber=number, Body=chunk)
            parts.append({"PartNumber": number, "ETag": answer["ETag"]})
            if len(chunk) < part_size:
                break
    answer = s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload,
                                          MultipartUpload={"Parts": parts})
    print(json.dumps({"key": key, "etag": answer.get("ETag"), "parts": len(parts)}))


def list_keys(s3, bucket, prefix):
    arguments = {"Bucket": bucket, "Prefix": prefix}
    while True:
        page = s3.list_objects_v2(**arguments)
        for item in page.get("Contents", []):
            print(json.dumps({"key": item["Key"], "size": item["Size"],
                              "etag": item.get("ETag"),
                              "last_modified": stamp(item.get("LastModified"))}))
        token = page.get("NextContinuationToken")
        if not page.get("IsTruncated") or not token:
            return
        arguments["ContinuationToken"] = token


def get_all(s3, bucket, folder):
    arguments = {"Bucket": bucket}
    while True:
        page = s3.list_objects_v2(**arguments)
        for item in page.get("Contents", []):
            path = os.path.join(folder, item["Key"])
            if item["Key"].endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            body = s3.get_object(Bucket=bucket, Key=item["Key"])["Body"]
            with open(path, "wb") as f:
                for chunk in body.iter_chunks(1 << 20):
                    f.write(chunk)
        token = page.get("NextContinuationToken")
        if not page.get("IsTruncated") or not token:
            return
        arguments["ContinuationToken"] = token


def signed_request(method, path, body, headers):
    """Sends one request for |path| as given, signed over exactly that."""
    endpoint = urllib.parse.urlsplit(environment("KORVO_S3_ENDPOINT"))
    credentials = botocore.credentials.Credentials(environment("AWS_ACCESS_KEY_ID"),
                                                   environment("AWS_SECRET_ACCESS_KEY"))
    request = botocore.awsrequest.AWSRequest(
        method=method, url="%s://%s%s" % (endpoint.scheme, endpoint.netloc, path),
        data=body, headers=headers)
    botocore.auth.S3SigV4Auth(credentials, "s3",
                              environment("AWS_DEFAULT_REGION")).add_auth(request)
    context = ssl.create_default_context(cafile=environment("AWS_CA_BUNDLE"))
    connection = http.client.HTTPSConnection(endpoint.hostname, endpoint.port,
                                             context=context, timeout=60)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", endpoint.netloc)
        for name, value in request.headers.items():
            if name.lower() != "host":
                connection.putheader(name, value)
        connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        answer = connection.getresponse()
        sys.stdout.write("%d\n" % answer.status)
        sys.stdout.flush()
        body = answer.read()
        sys.stdout.buffer.write(body if body.endswith(b"\n") else body + b"\n")
        sys.stdout.buffer.flush()
    finally:
        connection.close()


def run(s3, args):
    """Runs one command; returns its exit status."""
    try:
        command_of(s3, args)
        return 0
    except botocore.exceptions.ClientError as error:
        print(json.dumps({"error": error.response.get("Error", {}).get("Code"),
                          "status": error.response.get("ResponseMetadata", {})
                          .get("HTTPStatusCode")}), flush=True)
        return 1


def command_of(s3, args):
    command, rest = args[0], args[1:]
    if command == "request":
        headers, positional = {}, []
        while rest:
            item = rest.pop(0)
            if item == "-H" and rest:
                name, _, value = rest.pop(0).partition(":")
                headers[name.strip()] = value.strip()
            else:
                positional.append(item)
        if len(positional) not in (2, 3):
            usage()
        body = positional[2].encode() if len(positional) == 3 else b""
        signed_request(positional[0].upper(), positional[1], body, headers)
        return
    if command == "mkbucket" and len(rest) == 1:
        s3.create_bucket(Bucket=rest[0])
    elif command == "put" and len(rest) == 3:
        with open(rest[2], "rb") as f:
            answer = s3.put_object(Bucket=rest[0], Key=rest[1], Body=f)
        print(json.dumps({"key": rest[1], "etag": answer.get("ETag")}))
    elif command == "put-bytes" and len(rest) == 3:
        answer = s3.put_object(Bucket=rest[0], Key=rest[1], Body=rest[2].encode())
        print(json.dumps({"key": rest[1], "etag": answer.get("ETag")}))
    elif command == "put-many" and len(rest) in (3, 4):
        put_many(s3, rest[0], rest[1], int(rest[2]), int(rest[3]) if len(rest) == 4 else 0)
    elif command == "multipart" and len(rest) == 4:
        multipart(s3, rest[0], rest[1], rest[2], int(rest[3]))
    elif command == "list" and len(rest) in (1, 2):
        list_keys(s3, rest[0], rest[1] if len(rest) == 2 else "")
    elif command == "get" and len(rest) == 3:
        s3.download_file(rest[0], rest[1], rest[2])
    elif command == "get-all" and len(rest) == 2:
        get_all(s3, rest[0], rest[1])
    elif command == "head" and len(rest) == 2:
        answer = s3.head_object(Bucket=rest[0], Key=rest[1])
        print(json.dumps({"size": answer["ContentLength"], "etag": answer.get("ETag"),
                          "last_modified": stamp(answer.get("LastModified")),
                          "content_type": answer.get("ContentType")}))
    elif command == "initiate" and len(rest) == 2:
        answer = s3.create_multipart_upload(Bucket=rest[0], Key=rest[1])
        print(json.dumps({"upload": rest[1], "id": answer["UploadId"]}))
    elif command == "abort" and len(rest) == 3:
        s3.abort_multipart_upload(Bucket=rest[0], Key=rest[1], UploadId=rest[2])
    elif command == "uploads" and len(rest) in (1, 2):
        pages = s3.get_paginator("list_multipart_uploads").paginate(
            Bucket=rest[0], Prefix=rest[1] if len(rest) == 2 else "")
        for page in pages:
            for upload in page.get("Uploads", []):
                print(json.dumps({"upload": upload["Key"], "id": upload["UploadId"]}))
    elif command == "delete" and len(rest) == 2:
        s3.delete_object(Bucket=rest[0], Key=rest[1])
    elif command == "copy" and len(rest) in (3, 4):
        arguments = {"Bucket": rest[0], "Key": rest[2],
                     "CopySource": {"Bucket": rest[0], "Key": rest[1]}}
        if len(rest) == 4:
            arguments["CopySourceIfMatch"] = rest[3]
        answer = s3.copy_object(**arguments)
        print(json.dumps({"key": rest[2],
                          "etag": answer.get("CopyObjectResult", {}).get("ETag")}))
    else:
        usage()
    sys.stdout.flush()


def main():
    commands = [[]]
    for arg in sys.argv[1:]:
        if arg == "--then":
            commands.append([])
        else:
            commands[-1].append(arg)
    if any(not command for command in commands):
        usage()
    s3 = client()
    sys.exit(max(run(s3, command) for command in commands))


if __name__ == "__main__":
    try:
        main()
    except (botocore.exceptions.BotoCoreError, OSError) as error:
        # The message names the endpoint, never the credentials.
        sys.stderr.write("s3_tool.py: %s\n" % error)
        sys.exit(2)
