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

export interface NoticeSection {
  label: string;
  title: string;
  line: string;
  groups: NoticeGroup[];
}

// A notice says what the target forced, unless its text is one of these:
// then it goes under its own heading, with a line that fits it.
export const NOTICE_SECTIONS: readonly { match: string; label: string; title: string; line: string }[] = [
  {
    match: "Un original ya usaba ese nombre",
    label: "Nombres cambiados",
    title: "Nombres cambiados",
    line: "Estos archivos se convirtieron bien y se guardaron con otro nombre.",
  },
  {
    match: "Ya estaba en este formato en la carpeta de destino",
    label: "Sin copia nueva",
    title: "Sin copia nueva",
    line: "Estos archivos no se convirtieron: el resultado habría sido el mismo archivo.",
  },
];

export const FORCED_SECTION = {
  label: "Avisos",
  title: "Ajustes aplicados",
  line: "Estos archivos se convirtieron bien, pero el formato de destino exigió un cambio.",
};

// The target's changes first, then the other headings in the table's order;
// a heading without notices is left out.
export function sectionNotices(notices: readonly ItemNotice[]): NoticeSection[] {
  const groups = groupNotices(notices);
  const own = (group: NoticeGroup) => NOTICE_SECTIONS.findIndex((section) => group.message.startsWith(section.match));
  const sections: NoticeSection[] = [
    { ...FORCED_SECTION, groups: groups.filter((group) => own(group) < 0) },
    ...NOTICE_SECTIONS.map(({ label, title, line }, index) => ({
      label,
      title,
      line,
      groups: groups.filter((group) => own(group) === index),
    })),
  ];
  return sections.filter((section) => section.groups.length > 0);
}
