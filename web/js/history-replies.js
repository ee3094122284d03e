// A terminal answers some of what a program writes to it: its device attributes, its status and
// the cursor's place, the state of a mode or a setting, its colours, its window's size. The
// answers go to the program as if typed. Output read back from a session's history asked
// another terminal, at another time: while it is written, these questions go unanswered, and
// the program is sent nothing that the person did not type.

const QUESTIONS = [
  { final: 'c' }, // primary device attributes
  { prefix: '>', final: 'c' }, // secondary device attributes
  { final: 'n' }, // status and cursor position reports
  { prefix: '?', final: 'n' },
  { intermediates: '$', final: 'p' }, // the state of a mode
  { prefix: '?', intermediates: '$', final: 'p' },
];
const WINDOW_REPORTS = new Set([11, 13, 14, 15, 16, 18, 19, 20, 21]);
const COLOUR_SETTINGS = [4, 10, 11, 12]; // a "?" in place of a colour asks for it

// `silent()` says whether the output being written now is history.
export function leaveHistoryUnanswered(terminal, silent) {
  const { parser } = terminal;
  for (const id of QUESTIONS) parser.registerCsiHandler(id, () => silent());
  parser.registerCsiHandler({ final: 't' }, (params) => silent() && WINDOW_REPORTS.has(params[0]));
  parser.registerDcsHandler({ intermediates: '$', final: 'q' }, () => silent());
  for (const ident of COLOUR_SETTINGS) {
    parser.registerOscHandler(ident, (data) => silent() && data.includes('?'));
  }
}
