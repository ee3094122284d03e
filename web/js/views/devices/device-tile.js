// A session of a paired device in a terminal tile: its operations go through the relay. When
// the device answers again after it could not be reached, typing that stopped for that reason
// starts again by itself: the lease is asked for afresh, so that this view takes back its own
// lease and a lease that another view took meanwhile is refused with its holder named.
import { TerminalTile } from '../../terminal-tile.js';
import { DeviceSessionApi, reachability, UNREACHABLE } from '../../data/devices.js';

export class DeviceTile extends TerminalTile {
  constructor(options, device) {
    super({ ...options, api: new DeviceSessionApi(options.api, device) });
    this.device = device;
    this.stopListening = reachability.onChange((id, reachable) => {
      if (id === device && reachable && !this.disposed) this.perform(this.typist.reasonGone(UNREACHABLE));
    });
  }

  dispose() {
    this.stopListening();
    super.dispose();
  }
}
