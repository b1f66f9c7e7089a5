/*
 * Windows Phone 8 with Internet Explorer 10 takes "device-width" from the style sheet rule
 * as the width of the screen in device pixels, which renders the page far too small. On that
 * browser only, the width goes back to "auto", which it measures correctly.
 */
(function () {
  'use strict';
  if (navigator.userAgent.match(/IEMobile\/10\.0/)) {
    var style = document.createElement('style');
    style.appendChild(document.createTextNode('@-ms-viewport{width:auto!important}'));
    document.head.appendChild(style);
  }
})();
