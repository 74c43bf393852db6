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

require('@20minutes/s3rver/lib/cli.js')
  .parseAsync(process.argv)
  .catch((err) => {
    console.error('start.js:', err && err.message ? err.message : err);
    process.exit(1);
  });
