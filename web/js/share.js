/*
 * The page of a shared folder: a plain click on a file's name shows it over the page with the
 * viewer (pictures as a gallery of the folder's pictures, audio, video and PDF each alone),
 * where the browser can; other clicks, other files and old browsers keep the plain download
 * links. Plain ES5, like the rest of the client.
 */
(function (window, $) {
  'use strict';

  var viewer = window.tavuViewer;
  if (!$ || !viewer || !viewer.supported) return;

  function itemOf(row) {
    if (row.attr('data-kind') !== 'file') return null;
    var link = row.find('a.entryLink');
    return viewer.item(row.attr('data-name'), link.prop('href'), '');
  }

  $('#shareEntries').on('click', 'a.entryLink', function (e) {
    if (e.which > 1 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    var row = $(this).closest('tr.shareEntry');
    var own = itemOf(row);
    if (!own) return;
    var items = [own];
    var index = 0;
    if (own.kind === 'image') {
      items = [];
      $('#shareEntries tr.shareEntry').each(function () {
        var it = itemOf($(this));
        if (!it || it.kind !== 'image') return;
        if (this === row[0]) index = items.length;
        items.push(it);
      });
    }
    if (viewer.open(items, index, this)) e.preventDefault();
  });
})(window, window.jQuery);
