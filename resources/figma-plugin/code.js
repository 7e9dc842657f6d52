// Places the pictures the app shared (their loopback URLs pasted into the panel) as image fills.
figma.showUI(__html__, { width: 360, height: 220 });
figma.ui.onmessage = (msg) => {
  if (msg.type !== "images") return;
  let x = figma.viewport.center.x;
  for (const bytes of msg.images) {
    const image = figma.createImage(new Uint8Array(bytes));
    const rect = figma.createRectangle();
    rect.x = x;
    rect.y = figma.viewport.center.y;
    rect.fills = [{ type: "IMAGE", imageHash: image.hash, scaleMode: "FIT" }];
    figma.currentPage.appendChild(rect);
    x += rect.width + 16;
  }
  figma.notify("Placed " + msg.images.length);
};
