// The helper's state, asked while the queue holds paths the backend serves through the helper
// and again whenever the window gains focus; and whether the page runs as root, which can change
// every file itself and is never asked to set up the helper.

import { useCallback, useEffect, useState } from "react";
import { bridge } from "../../bridge";
import { hasPrivacyGrants } from "../../components/ShellParts";

export function useHelperState(needed: boolean) {
  const b = bridge();
  const [helper, setHelper] = useState<string | null>(null);
  const [root, setRoot] = useState(false);

  const refresh = useCallback(
    () =>
      b.helperState().then(
        (s) => {
          setHelper(s);
          return s;
        },
        () => {
          setHelper(null);
          return null;
        },
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  useEffect(() => {
    if (!needed) return;
    const ask = () => void refresh();
    ask();
    window.addEventListener("focus", ask);
    return () => window.removeEventListener("focus", ask);
  }, [needed, refresh]);

  // On macOS root is still bound by the privacy grants, and the helper serves it as it serves
  // anyone; an answer that does not come counts as not root.
  useEffect(() => {
    if (hasPrivacyGrants(b.platform)) return;
    let live = true;
    b.isAdmin()
      .then((r) => live && setRoot(r === true))
      .catch(() => {});
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { helper, root, refresh };
}
