// The page's words for what the server answers: every reply code and
// refusal key of the web programs, and every status of a schedule entry,
// as a sentence.  The one table of them, so a check against the server's
// own list of codes has one place to read.

export const CODE_SENTENCES = {
  '-1': 'The TV server did not get an answer from its own control loop. Try again in a moment.',
  401: 'The request named no action.',
  402: 'No channel is chosen, or the channel is not known.',
  403: 'The day asked for is not a valid date.',
  404: 'The start time is missing or not valid.',
  405: 'The stream kind is not known.',
  408: 'The user for the recording is missing or not valid.',
  409: 'Type a word to search for.',
  410: 'That category is unknown.',
  504: 'A channel scan is running; try again when it has finished.',
  505: 'The scan cannot start while the tuner is busy with something else.',
  506: 'The tuner is busy on another channel.',
  507: 'No TV tuner is plugged in.',
  551: 'No country and region are chosen for the scan yet.',
  552: 'The scan could not be stopped.',
  553: 'No channel scan is running, and the last one did not finish.',
  555: 'The channel scanner could not be started.',
  602: 'There is no channel list yet: run a channel scan first.',
  604: 'There is no programme guide for this channel and day.',
  605: 'The channel of this programme cannot be identified.',
  606: 'This repeated recording does not exist any more.',
  607: 'The live stream settings are incomplete.',
  622: 'The channel to stream is not in the channel list.',
  623: 'The stream player could not be started.',
  624: 'Nothing is being streamed.',
  627: 'The stream settings are incomplete.',
  654: 'No recording is running.',
  655: 'The stream or the recording could not be stopped.',
  681: 'There is no channel list to update the guide for.',
  701: 'A running program of the TV server could not be stopped.',
  702: 'The guide has no programme at that time.',
  703: 'It overlaps another recording.',
  704: 'The schedule could not be saved.',
  705: 'Nothing more is scheduled.',
  708: 'The tuner program could not be started.',
};

export const KEY_SENTENCES = {
  login: 'You are not logged in, or you may not use the TV server.',
  error_privilege_not_enough: 'Only an administrator may do this.',
  error_system: 'The TV server cannot be reached right now.',
  error_action: 'The page asked for something the server does not know.',
  error_method: 'This must be sent from the page itself.',
  error_origin: 'Refused: the request did not come from this page.',
  error_not_owner: 'You can change only recordings you scheduled yourself.',
  error_param_missing: 'Something the request needs is missing',
  error_param_invalid: 'Something in the request is not valid',
  error_user: 'Your user account is not known to this server.',
  error_channel: 'That channel is not in the channel list.',
};

// A reply's failure as a sentence; never a bare number.
export function sentence(reply) {
  if (!reply) return 'The server gave no answer.';
  const e = reply.errno;
  if (e && typeof e === 'object') {
    let s = KEY_SENTENCES[e.key] || 'The server refused the request.';
    if (reply.param) s += ' (' + reply.param.replace(/_/g, ' ') + ').';
    return s;
  }
  if (typeof e === 'number') return CODE_SENTENCES[e] || 'The TV server refused the request for a reason this page does not know.';
  return 'The request did not succeed.';
}

// A schedule entry's status in words.
export function recordingWords(s) {
  return ({
    3: 'recording now',
    4: 'scheduled',
    8: 'waiting: no tuner plugged in',
    9: 'failed: the recording file could not be created',
    10: 'failed: the tuner was busy or the recorder stopped',
    11: 'done',
    12: 'failed: the recordings share is missing, disabled or not writable',
    13: 'failed: the user was not found',
    14: 'failed: the disk quota is used up',
    15: 'failed: the recording file could not be written',
    16: 'failed: no recordings folder is set',
    17: 'stopped',
    18: 'failed: the recorder could not run',
    21: 'ended early: the channel\'s stream stopped',
    23: 'missed: the TV server was not running or the tuner was busy',
    99: 'failed',
  })[s] || 'failed';
}
