// Which topics the reader has seen, remembered in the browser between
// visits: ids with when they were seen. On the first visit every topic then
// listed counts as seen, so that only what arrives afterwards is new.

const KEY = 'dealfeed.board.seen';
// Ids of topics gone from the list are kept a while (a topic may come back)
// and then forgotten, so the record stays small.
const KEEP_MS = 30 * 24 * 3600 * 1000;
const MAX_IDS = 5000;

export class SeenStore {
  constructor(storage, now = () => Date.now()) {
    this.storage = storage;
    this.now = now;
    this.ids = new Map();
    this.known = false; // whether an earlier visit left a record
    this.read();
  }

  read() {
    this.ids.clear();
    this.known = false;
    try {
      const saved = JSON.parse(this.storage.getItem(KEY) || 'null');
      if (saved && typeof saved.seen === 'object') {
        for (const [id, at] of Object.entries(saved.seen)) if (typeof at === 'number') this.ids.set(id, at);
        this.known = true;
      }
    } catch (e) {
      // Unreadable or refused (private windows, storage off): nothing seen.
    }
  }

  has(id) {
    return this.ids.has(id);
  }

  mark(ids) {
    const at = this.now();
    let added = false;
    for (const id of ids) {
      if (!this.ids.has(id)) {
        this.ids.set(id, at);
        added = true;
      }
    }
    if (added || !this.saved) this.write();
  }

  // Forgets ids not listed in `current` and seen long ago.
  prune(current) {
    const before = this.now() - KEEP_MS;
    for (const [id, at] of this.ids) if (at < before && !current.has(id)) this.ids.delete(id);
    if (this.ids.size > MAX_IDS) {
      const oldest = [...this.ids].filter(([id]) => !current.has(id)).sort((a, b) => a[1] - b[1]);
      for (const [id] of oldest.slice(0, this.ids.size - MAX_IDS)) this.ids.delete(id);
    }
    this.write();
  }

  write() {
    try {
      this.storage.setItem(KEY, JSON.stringify({ seen: Object.fromEntries(this.ids) }));
      this.saved = true;
    } catch (e) {
      // Full or refused: remembered for this visit only.
    }
  }
}

export const SEEN_KEY = KEY;
