import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { EDGES, TitleBar } from './TitleBar';

type W = Record<string, unknown>;

afterEach(() => {
  cleanup();
  for (const k of ['windowControl', 'startDrag', 'startResize']) delete (window as unknown as W)[k];
});

function bind() {
  const b = { windowControl: vi.fn(), startDrag: vi.fn(), startResize: vi.fn((_edge: string) => Promise.reject(new Error('gone'))) };
  Object.assign(window as unknown as W, b);
  return b;
}

describe('window title bar', () => {
  it('is not drawn in a plain browser', () => {
    const { container } = render(<TitleBar />);
    expect(container.innerHTML).toBe('');
  });

  it('drives the window through the bindings', () => {
    const b = bind();
    const { getByLabelText, getByTestId, container } = render(<TitleBar />);
    fireEvent.click(getByLabelText('Minimize'));
    fireEvent.click(getByLabelText('Maximize'));
    fireEvent.click(getByLabelText('Restore'));
    fireEvent.doubleClick(getByTestId('titlebar'));
    fireEvent.doubleClick(getByTestId('titlebar'));
    fireEvent.click(getByLabelText('Close'));
    expect(b.windowControl.mock.calls.map((c) => c[0])).toEqual([
      'minimize',
      'maximize',
      'unmaximize',
      'maximize',
      'unmaximize',
      'close',
    ]);

    // Primary button on the bar drags; other buttons and the window buttons do not.
    fireEvent.mouseDown(getByTestId('titlebar'), { button: 0 });
    fireEvent.mouseDown(getByTestId('titlebar'), { button: 2 });
    fireEvent.mouseDown(getByLabelText('Minimize'), { button: 0 });
    expect(b.startDrag).toHaveBeenCalledTimes(1);

    const handles = [...container.querySelectorAll<HTMLElement>('[data-edge]')];
    expect(handles.map((h) => h.dataset.edge).sort()).toEqual([...EDGES].sort());
    expect(handles).toHaveLength(8);
    for (const h of handles) fireEvent.mouseDown(h, { button: 0 });
    expect(b.startResize.mock.calls.map((c) => c[0])).toEqual(handles.map((h) => h.dataset.edge));
  });
});
