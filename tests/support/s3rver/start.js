'use strict';
// Starts the patched S3 server (tests/support/s3rver, installed and patched
// by scripts/setup.sh) with the test credentials taken from the environment,
// so that the secret never shows on a command line:
//   KORVO_S3RVER_ACCESS_KEY, KORVO_S3RVER_SECRET
// The other arguments are the server's own (lib/cli.js).
const account = require('@20minutes/s3rver/lib/models/account');

const accessKey = process.env.KORVO_S3RVER_ACCESS_KEY;
const secret = process.env.KORVO_S3RVER_SECRET;
if (!accessKey || !secret) {
  console.error('start.js: KORVO_S3RVER_ACCESS_KEY and KORVO_S3RVER_SECRET must be set');
  process.exit(2);
}
// The built-in S3RVER/S3RVER pair would let any client in.
account.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
account.DUMMY_ACCOUNT.createKeyPair(accessKey, secret);

// Every request, written as it arrives (before its answer), for the tests
// that count them: "METHOD PATH?QUERY" a line in KORVO_S3RVER_ACCESS_LOG.
const accessLog = process.env.KORVO_S3RVER_ACCESS_LOG;
if (accessLog) {
  const fs = require('fs');
  const https = require('https');
  const emit = https.Server.prototype.emit;
  https.Server.prototype.emit = function (event, request) {
    if (event === 'request') fs.appendFileSync(accessLog, `${request.method} ${request.url}\n`);
    return emit.apply(this, arguments);
  };
}

require('@20minutes/s3rver/lib/cli.js')
  .parseAsync(process.argv)
  .catch((err) => {
    console.error('start.js:', err && err.message ? err.message : err);
    process.exit(1);
  });
