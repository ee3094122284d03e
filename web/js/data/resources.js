// The resource monitor's newest snapshot (GET /api/resources), and where it says this
// machine's memory and CPU go: the process trees of the workspace's sessions (agents among them),
// the services, and every other owner group; the listening ports and who listens.

export function readResources(api) {
  return api.call('GET', '/api/resources');
}

// Programs that make a session an agent's.
const AGENT_PROGRAMS = new Set(['claude', 'codex']);

export function bytesText(value) {
  if (!Number.isFinite(value)) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return `${amount >= 100 || unit === 0 ? Math.round(amount) : amount.toFixed(1)} ${units[unit]}`;
}

export function percentText(value) {
  return Number.isFinite(value) ? `${value >= 10 ? Math.round(value) : value.toFixed(1)}%` : '—';
}

// The memory a process takes: its footprint, or its resident size where that is not known.
export function memoryOf(process) {
  return Number.isFinite(process.footprint) ? process.footprint : Number.isFinite(process.resident) ? process.resident : 0;
}

function totals(processes) {
  const ports = [...new Set(processes.flatMap((process) => (Array.isArray(process.ports) ? process.ports : [])))].sort();
  return {
    count: processes.length,
    cpu: processes.reduce((sum, process) => sum + (Number.isFinite(process.cpu) ? process.cpu : 0), 0),
    memory: processes.reduce((sum, process) => sum + memoryOf(process), 0),
    ports,
  };
}

// The snapshot's processes in the trees of `sessions` (entries of the session list, each with
// `session`, `pid` and a title), then the rest by owner group. Returns
// {sessions: [...], agents: [...], services: [...], other: [...], ports: [...]}; each entry of the
// first four is {id, name, kind, processes, count, cpu, memory, ports}, heaviest first.
export function attribute(snapshot, sessions) {
  const processes = Array.isArray(snapshot?.processes) ? snapshot.processes : [];
  const children = new Map();
  for (const process of processes) {
    if (!Number.isInteger(process.ppid)) continue;
    if (!children.has(process.ppid)) children.set(process.ppid, []);
    children.get(process.ppid).push(process);
  }
  const byPid = new Map(processes.map((process) => [process.pid, process]));
  const taken = new Map(); // pid -> the title of the session whose tree holds it
  const sessionEntries = [];
  const agentEntries = [];
  for (const session of sessions) {
    const root = byPid.get(session.pid);
    if (!root) continue;
    const tree = [];
    const stack = [root];
    while (stack.length) {
      const process = stack.pop();
      if (taken.has(process.pid)) continue;
      taken.set(process.pid, session.title);
      tree.push(process);
      stack.push(...(children.get(process.pid) || []));
    }
    tree.sort((a, b) => memoryOf(b) - memoryOf(a) || a.pid - b.pid);
    const entry = { id: session.session, name: session.title, kind: 'Session', processes: tree, ...totals(tree) };
    if (tree.some((process) => AGENT_PROGRAMS.has(process.name))) agentEntries.push({ ...entry, kind: 'Agent' });
    else sessionEntries.push(entry);
  }
  const groups = new Map();
  for (const process of processes) {
    if (taken.has(process.pid)) continue;
    const id = String(process.group_id ?? process.name);
    if (!groups.has(id)) groups.set(id, { id, name: String(process.group_name ?? id), kind: String(process.kind ?? 'Process'), processes: [] });
    groups.get(id).processes.push(process);
  }
  const services = [];
  const other = [];
  for (const group of groups.values()) {
    const entry = { ...group, ...totals(group.processes) };
    (group.kind === 'Service' ? services : other).push(entry);
  }
  const heaviest = (a, b) => b.memory - a.memory || (a.id < b.id ? -1 : 1);
  const ports = [];
  for (const process of processes) {
    for (const address of Array.isArray(process.ports) ? process.ports : []) {
      ports.push({ address, pid: process.pid, name: process.name, service: process.service ?? null,
                   owner: taken.get(process.pid) ?? String(process.group_name ?? '') });
    }
  }
  ports.sort((a, b) => (a.address < b.address ? -1 : a.address > b.address ? 1 : a.pid - b.pid));
  return { sessions: sessionEntries.sort(heaviest), agents: agentEntries.sort(heaviest),
           services: services.sort(heaviest), other: other.sort(heaviest), ports };
}

// The snapshot's whole-machine samples of the last hour before its time, oldest first.
export function lastHour(snapshot) {
  const history = Array.isArray(snapshot?.history) ? snapshot.history : [];
  const end = Number.isFinite(snapshot?.at) ? snapshot.at : Math.max(0, ...history.map((point) => point.at || 0));
  return history.filter((point) => Number.isFinite(point.at) && point.at > end - 3600 && point.at <= end);
}
