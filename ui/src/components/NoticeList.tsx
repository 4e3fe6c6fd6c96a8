import { Info } from "lucide-react";
import { type NoticeSection, sectionNotices } from "../notices";
import { counted } from "../tables";
import type { ItemNotice } from "../types";
import { Disclosure, WindowedList } from "./WindowedList";

export function NoticeList({ notices }: { notices: ItemNotice[] }) {
  return (
    <>
      {sectionNotices(notices).map((section) => (
        <NoticeCard key={section.title} section={section} />
      ))}
    </>
  );
}

function NoticeCard({ section }: { section: NoticeSection }) {
  return (
    <section aria-label={section.label} className="card">
      <h2 className="flex items-center gap-2 px-4 pt-3 font-semibold">
        <Info size={16} className="shrink-0 text-prod" aria-hidden="true" />
        {section.title}
      </h2>
      <p className="px-4 pt-1 text-[14px] text-ink-2">{section.line}</p>
      <ul className="divide-y divide-ink-line px-4 py-2">
        {section.groups.map((group) => (
          <li key={group.message} className="py-2 text-[14px]">
            <NoticeGroup message={group.message} names={group.names} />
          </li>
        ))}
      </ul>
    </section>
  );
}

// 12 px names on an 18 px line, 2 px apart.
const NAME_ROW_HEIGHT = 20;

function NoticeGroup({ message, names }: { message: string; names: string[] }) {
  const summary = (
    <>
      {message}{" "}
      <span className="text-ink-2">
        ({names.length} {counted(names.length, "archivo", "archivos")})
      </span>
    </>
  );
  return (
    <Disclosure summary={summary}>
      {() => (
        <WindowedList
          items={names}
          rowHeight={NAME_ROW_HEIGHT}
          maxHeight={160}
          focusable
          className="num mt-2 ml-3 text-[12px] text-ink-2"
          renderRow={(name, index) => (
            <li key={index} className="h-5 truncate leading-[18px]">
              {name}
            </li>
          )}
        />
      )}
    </Disclosure>
  );
}
