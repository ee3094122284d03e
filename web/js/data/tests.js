// The end-to-end tests of this account (GET /api/tests), each test's runs
// (GET /api/tests/{name}) and a run started (POST /api/tests/{name}/run).

export function listTests(api) {
  return api.call('GET', '/api/tests');
}

export function testRuns(api, name) {
  return api.call('GET', `/api/tests/${encodeURIComponent(name)}`);
}

export function startTest(api, name) {
  return api.call('POST', `/api/tests/${encodeURIComponent(name)}/run`);
}

// What a run came to: "passed", "failed", the result's own words, or its state.
export function outcome(run) {
  if (!run) return 'never run';
  if (run.state !== 'done') return run.state || 'running or stopped';
  const result = run.result;
  if (result && typeof result === 'object') {
    if (result.passed === true || result.ok === true) return 'passed';
    if (result.passed === false || result.ok === false) return 'failed';
    for (const key of ['outcome', 'status', 'result']) if (typeof result[key] === 'string') return result[key];
  }
  return 'done';
}

export function startedText(run) {
  return Number.isFinite(run?.started) ? new Date(run.started * 1000).toLocaleString() : '';
}
