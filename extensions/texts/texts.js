// The translation of an extension's pages: every text in the host page's
// language (quillExt.lang), from the extension's own table keyed by the
// Japanese text. The build writes the table in place of the marker and the
// application's translation script in place of its line, and puts this file
// into each extension's ui/ as texts.js, which its pages load before their own
// script.
"use strict";

const I18N = @@I18N@@;

const LANG = (() => {
  try {
    const lang = window.parent.quillExt && window.parent.quillExt.lang;
    return lang === "en" || lang === "ko" ? lang : "ja";
  } catch (e) {
    return "ja";
  }
})();

@@SCRIPT translation.js@@
