import type { ItemNotice } from "./types";

export interface NoticeGroup {
  message: string;
  names: string[];
}

// Groups in order of first appearance, then the largest first; the sort is
// stable, so equal sizes keep that order.
export function groupNotices(notices: readonly ItemNotice[]): NoticeGroup[] {
  const groups = new Map<string, NoticeGroup>();
  for (const notice of notices) {
    let group = groups.get(notice.message);
    if (!group) {
      group = { message: notice.message, names: [] };
      groups.set(notice.message, group);
    }
    group.names.push(notice.name);
  }
  return [...groups.values()].sort((a, b) => b.names.length - a.names.length);
}
