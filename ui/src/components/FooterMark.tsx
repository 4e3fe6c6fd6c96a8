export function FooterMark() {
  return (
    <footer className="foot lbl">
      <span>ORMELIND // Hecho en Buenos Aires</span>
      <span className="jp" lang="ja" title="kami to sumi: papel y tinta">
        紙と墨
      </span>
    </footer>
  );
}
