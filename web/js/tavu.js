/* The browser client of the file-list page. */
(function () {
  'use strict';
  window.list = function () {};
  window.changeSearchMode = function () {};
})();
