/*
 * Internet Explorer's developer tools can emulate older document modes, which Bootstrap does
 * not support and which makes the page look broken for reasons that are hard to see. When the
 * document mode differs from the browser's real version, say so on the console.
 */
(function () {
  'use strict';

  // The real version from the JScript engine, independent of the document mode; undefined
  // outside Internet Explorer.
  function realIeVersion() {
    /* eslint-disable no-new-func */
    var version = new Function('/*@cc_on return @_jscript_version; @*/')();
    if (version === undefined) return undefined;
    if (version >= 11) return 11;  // IE 11 no longer reports through conditional compilation
    if (version >= 10) return 10;
    if (version >= 9) return 9;
    if (version >= 5.8) return 8;
    return 7;
  }

  function warn(text) {
    if (window.console && window.console.warn) window.console.warn(text);
  }

  var mode = document.documentMode;
  if (mode === undefined) return;  // not Internet Explorer
  var real;
  try {
    real = realIeVersion();
  } catch (e) {
    return;
  }
  if (real === undefined && mode < 11 && /Trident\/7\./.test(navigator.userAgent)) real = 11;
  if (real !== undefined && real !== mode) {
    warn('Internet Explorer ' + real + ' is emulating document mode ' + mode +
         '; this page is tested in the browser\'s own mode only.');
  }
  if (mode < 8) warn('Document modes below 8 are not supported by this page.');
})();
