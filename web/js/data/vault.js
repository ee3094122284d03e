// The owner vault through POST /api/vault, its only way in: the stored names and the audit, a
// secret stored or deleted, a program run with chosen secrets. Every refusal comes back with the
// service's own text (403 shared view, 503 vault unavailable, 429, the generic failure), and
// nothing is sent again on its own.

export const NAME_LIMIT = 128;
export const VALUE_LIMIT = 65536;
export const ARGUMENT_LIMIT = 128;
// The route takes a body of at most this many bytes, the value written in JSON among them.
export const BODY_LIMIT = 65536;

const NAME = /^[A-Za-z0-9_]+$/;

// Why a secret cannot be stored as typed, or null: the vault's own rule, checked before sending.
export function secretProblem(name, value) {
  if (!name) return 'Give the secret a name';
  if (name.length > NAME_LIMIT || !NAME.test(name)) {
    return 'A secret name is 1 to 128 letters, digits or underscores';
  }
  if (new TextEncoder().encode(value).length > VALUE_LIMIT) return 'A secret value holds at most 65,536 bytes';
  if (new TextEncoder().encode(JSON.stringify(putBody(name, value))).length > BODY_LIMIT) {
    return 'Too long to send: the name and value, written out in the request, hold at most 65,536 bytes';
  }
  return null;
}

// Why a run cannot be asked for as given, or null.
export function runProblem(command, args) {
  if (!command.startsWith('/')) return 'The program is an absolute path (it begins with /)';
  if (args.length > ARGUMENT_LIMIT) return 'A program takes at most 128 arguments here';
  return null;
}

// One argument a line; a line left empty is no argument.
export function splitArguments(text) {
  return text.split('\n').map((line) => line.replace(/\r$/, '')).filter((line) => line.length > 0);
}

// The names an audit record speaks of, and what it says beside them.
export function recordSummary(record) {
  const details = record.details && typeof record.details === 'object' ? record.details : {};
  const names = typeof details.secret === 'string' ? [details.secret]
    : Array.isArray(details.secrets) ? details.secrets.filter((name) => typeof name === 'string') : [];
  const extra = [];
  if (typeof details.executable === 'string') extra.push(details.executable);
  if (typeof details.command === 'string') extra.push(details.command);
  if (typeof details.reason === 'string') extra.push(details.reason);
  if (Number.isInteger(details.argument_count)) {
    extra.push(`${details.argument_count} argument${details.argument_count === 1 ? '' : 's'}`);
  }
  if (typeof details.session === 'string') extra.push(`session ${details.session.slice(0, 8)}`);
  if (typeof details.authority === 'string' && record.action === 'opened') extra.push(details.authority);
  return { names, extra: extra.join(' · ') };
}

// The audit newest first.
export function newestFirst(audit) {
  return Array.isArray(audit) ? [...audit].sort((a, b) => (b.sequence ?? 0) - (a.sequence ?? 0)) : [];
}

export function listVault(api) {
  return api.call('POST', '/api/vault', { action: 'list' });
}

const putBody = (name, value) => ({ action: 'put', name, value });

export function storeSecret(api, name, value) {
  return api.call('POST', '/api/vault', putBody(name, value));
}

export function deleteSecret(api, name) {
  return api.call('POST', '/api/vault', { action: 'delete', name });
}

export function runWithSecrets(api, command, args, secrets) {
  return api.call('POST', '/api/vault', { action: 'run', command, args, secrets });
}
