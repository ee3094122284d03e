// How a session is named on screen, and the label rule that the service applies on save.

export function sessionTitle(entry) {
  if (entry && typeof entry.name === 'string' && entry.name.trim()) return entry.name;
  const id = entry && typeof entry.session === 'string' ? entry.session : '';
  return `Session ${id.slice(0, 8)}`;
}

// Returns the trimmed name, or the reason why the service would refuse it.
export function checkLabel(name) {
  const trimmed = name.trim();
  if (!trimmed) return { error: 'A name needs at least one visible character' };
  if (new TextEncoder().encode(name).length > 160) return { error: 'A name is at most 160 bytes' };
  if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) return { error: 'A name cannot hold control characters' };
  return { name: trimmed };
}

// Whether the service keeps a name for this session: one of this machine or a paired device is
// named by its 32 hexadecimal digits, one of an external host by "s_" and 32 of them.
export function canLabel(device, session) {
  if (typeof device !== 'string' || !/^[A-Za-z0-9_-]{1,64}$/.test(device) || typeof session !== 'string') return false;
  return device.startsWith('external-') ? /^s_[0-9a-fA-F]{32}$/.test(session) : /^[0-9a-fA-F]{32}$/.test(session);
}

export function usageText(usage) {
  if (!usage || usage.state !== 'sampled') return '';
  const parts = [];
  if (typeof usage.cpu === 'number') parts.push(`${usage.cpu.toFixed(1)}% cpu`);
  if (typeof usage.resident === 'number') parts.push(`${Math.round(usage.resident / 1048576)} MB`);
  return parts.join(' · ');
}
